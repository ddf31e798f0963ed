// Cartridge files: create, append, read, sync, format, erase and copy (loading and healing:
// cartridge_load.cc).
#include "tapeengine/core/cartridge.h"

#include <algorithm>
#include <cstring>

#include "platform/atomic_take.h"
#include "tapeengine/core/checksum.h"

namespace tapeengine {

Status Cartridge::Create(Storage& storage, const std::string& path, CartridgeLabel label,
                         std::unique_ptr<Cartridge>* out) {
  std::unique_ptr<StorageFile> file;
  if (Status s = storage.Open(path, Storage::OpenMode::kCreate, &file); !s.ok()) return s;
  std::unique_ptr<Cartridge> c(new Cartridge(std::move(file)));
  {
    Lock lock(c->mu_);
    if (Status s = c->WriteLabel(lock, &label); !s.ok()) return s;
  }
  // The new name survives a crash of the host only once its directory is synced.
  if (Status s = storage.SyncDir(DirectoryOf(path)); !s.ok()) return s;
  *out = std::move(c);
  return Status();
}

Status Cartridge::Open(Storage& storage, const std::string& path, std::unique_ptr<Cartridge>* out,
                       LoadReport* report) {
  std::unique_ptr<StorageFile> file;
  if (Status s = storage.Open(path, Storage::OpenMode::kReadWrite, &file); !s.ok()) return s;
  std::unique_ptr<Cartridge> c(new Cartridge(std::move(file)));
  LoadReport local;
  if (Status s = c->Load(report ? report : &local); !s.ok()) return s;
  *out = std::move(c);
  return Status();
}

Cartridge::~Cartridge() {
  Lock lock(mu_);
  if (writer_.joinable()) {
    stopWriter_ = true;
    writerWake_.notify_all();
    lock.unlock();
    writer_.join();
    lock.lock();
  }
  (void)FlushLocked(lock);
}

void Cartridge::WakeWriterLocked() {
  if (writerRunning_ && !flushing_ && queue_.size() >= kQueuedRecords) {
    writerWake_.notify_one();
  }
}

void Cartridge::WriterLoop() {
  Lock lock(mu_);
  for (;;) {
    const bool work = writerWake_.wait_for(lock, kWriterIdle, [this] {
      return stopWriter_ || (!flushing_ && queue_.size() >= kQueuedRecords);
    });
    if (stopWriter_) return;
    if (!work) {
      // Idle: the thread ends, and the next write that needs one starts it again.
      writerRunning_ = false;
      return;
    }
    // A failure is sticky (see Failures): the appends and the syncs answer it.
    (void)WriteQueueLocked(lock);
  }
}

void Cartridge::SetPayloadRelease(PayloadRelease release, void* context) {
  std::lock_guard lock(mu_);
  release_ = release;
  releaseContext_ = context;
}

void Cartridge::SetFailureNotice(FailureNotice notice, void* context) {
  std::lock_guard lock(mu_);
  notice_ = notice;
  noticeContext_ = context;
}

void Cartridge::DropQueueLocked() {
  for (const Queued& q : queue_) {
    if (q.token != kNoToken && release_ != nullptr) release_(releaseContext_, q.token);
  }
  queue_.clear();
}

void Cartridge::WaitForFlushLocked(Lock& lock) {
  flushed_.wait(lock, [this] { return !flushing_; });
}

Status Cartridge::WriteQueueLocked(Lock& lock) {
  if (!queueError_.ok()) {
    // Nothing goes after a hole in the log: the index holds these records already, and
    // everything is refused from now on.
    DropQueueLocked();
    return queueError_;
  }
  // The log is written up to the first record queued: each write ends where the next begins,
  // and only one is under way.
  const uint64_t at = written_.load(std::memory_order_relaxed);
  const uint64_t end = end_;
  std::swap(queue_, writing_);
  flushing_ = true;
  roomMade_.notify_all();
  const PayloadRelease release = release_;
  void* const context = releaseContext_;
  lock.unlock();

  iovec iov[2 * kQueuedRecords];
  int n = 0;
  for (Queued& q : writing_) {
    iov[n++] = {&q.header, sizeof q.header};
    if (q.header.storedLength > 0) {
      iov[n++] = {const_cast<void*>(q.payload), q.header.storedLength};
    }
  }
  Status s = file_->WriteAt(at, std::span<const iovec>(iov, static_cast<size_t>(n)));
  for (const Queued& q : writing_) {
    if (q.token != kNoToken && release != nullptr) release(context, q.token);
  }
  writing_.clear();
  if (s.ok()) StartWriteback(end);

  lock.lock();
  if (s.ok()) {
    written_.store(end, std::memory_order_release);
  } else {
    SetQueueErrorLocked(s);
    roomMade_.notify_all();
  }
  flushing_ = false;
  flushed_.notify_all();
  // What was queued meanwhile may be a batch already.
  WakeWriterLocked();
  return s;
}

Status Cartridge::FlushLocked(Lock& lock) {
  // Until the queue is empty with no write under way: the callers (a sync, a read of a block
  // not written yet, an unqueued append) do not race with writers that keep queuing.
  for (;;) {
    WaitForFlushLocked(lock);
    if (queue_.empty()) return queueError_;
    if (Status s = WriteQueueLocked(lock); !s.ok()) return s;
  }
}

Status Cartridge::MakeRoomLocked(Lock& lock, bool byWriter) {
  if (byWriter) {
    if (!writerRunning_) {
      // A thread that ended idle has let go of the lock for good: joining it is immediate.
      if (writer_.joinable()) writer_.join();
      writer_ = std::thread(&Cartridge::WriterLoop, this);
      writerRunning_ = true;
    }
    while (queue_.size() >= kQueuedRecords && queueError_.ok()) {
      writerWake_.notify_one();
      roomMade_.wait(lock);
    }
    if (!queueError_.ok()) DropQueueLocked();
    return queueError_;
  }
  while (queue_.size() >= kQueuedRecords) {
    if (flushing_) {
      WaitForFlushLocked(lock);
    } else if (Status s = WriteQueueLocked(lock); !s.ok()) {
      return s;
    }
  }
  return queueError_;
}

void Cartridge::StartWriteback(uint64_t end) {
  // A drive streams what it is given onto the tape as it goes; the file does the same, so
  // that a sync at the end of a session waits only for the last stretch.
  if (end < writebackFrom_) writebackFrom_ = 0;  // the log was cut or replaced
  if (end < writebackFrom_ + kWritebackStretch) return;
  file_->StartWriteback(writebackFrom_, end - writebackFrom_);
  writebackFrom_ = end;
}

void Cartridge::Retire(const Status& why) {
  Lock lock(mu_);
  WaitForFlushLocked(lock);
  DropQueueLocked();
  SetQueueErrorLocked(why);
  retired_ = true;
}

Status Cartridge::WriteLabel(Lock& lock, CartridgeLabel* label) {
  if (retired_) return queueError_;
  WaitForFlushLocked(lock);
  DropQueueLocked();
  SealLabel(label);
  char page[kLabelSize] = {};
  std::memcpy(page, label, sizeof *label);
  Status s = file_->WriteAt(0, page, sizeof page);
  if (s.ok()) s = file_->Truncate(kLabelSize);
  if (s.ok()) s = file_->Sync();
  if (!s.ok()) {
    // The file may hold the old log, the new label or a part of either: nothing is appended
    // until a write that replaces it succeeds or the file is loaded again, and a failure
    // before this one stays told.
    FailLocked(s);
    return s;
  }
  SetQueueErrorLocked(Status());
  label_ = *label;
  capacity_.store(label_.capacity, std::memory_order_relaxed);
  MoveEndLocked(kLabelSize);
  written_ = kLabelSize;
  synced_ = kLabelSize;
  records_ = 0;
  lastEnd_ = 0;
  lastEndEnd_ = 0;
  checkpointed_ = 0;
  checkpointSequence_ = 0;
  numberedTo_ = 0;
  ++generation_;
  parts_.clear();
  damaged_.clear();
  return Status();
}

void Cartridge::AddLocation(SessionPart* p, const RecordHeader& h, uint64_t offset) {
  const BlockLocation at{offset,      h.blockIndex,      h.storedLength,
                         h.rawLength, h.payloadChecksum, h.flags};
  if (h.type == kParity) {
    p->parity.push_back(at);
    p->parity.back().flags = static_cast<uint8_t>(h.stream);  // the parity unit
    return;
  }
  if (p->streams.size() <= h.stream) p->streams.resize(h.stream + 1u);
  auto& list = p->streams[h.stream];
  // Blocks of a stream come in block order; a rebuilt log may hold one out of it.
  if (list.empty() || list.back().blockIndex < h.blockIndex) {
    list.push_back(at);
  } else {
    list.insert(std::lower_bound(
                    list.begin(), list.end(), h.blockIndex,
                    [](const BlockLocation& b, uint32_t index) { return b.blockIndex < index; }),
                at);
  }
  p->streamCount = std::max<uint32_t>(p->streamCount, h.stream + 1u);
}

SessionPart* Cartridge::PartFor(uint16_t session, uint64_t offset) {
  if (!parts_.empty() && parts_.back().session == session) return &parts_.back();
  for (auto& p : parts_) {
    if (p.session == session) return &p;
  }
  // Its start record was lost.
  parts_.emplace_back();
  parts_.back().session = session;
  parts_.back().begin = offset;
  return &parts_.back();
}

void Cartridge::Apply(const RecordHeader& h, uint64_t offset, uint64_t claimed,
                      std::span<const uint8_t> payload) {
  ++records_;
  MoveEndLocked(offset + sizeof h + h.storedLength, claimed);
  switch (h.type) {
    case kSessionStart: {
      parts_.emplace_back();
      SessionPart& p = parts_.back();
      p.session = h.session;
      p.volume = h.volume;
      p.begin = offset;
      p.records = 1;
      p.streamCount = h.blockIndex;  // the streams the session opened
      uint64_t id = 0;
      if (DecodeStartInfo(payload, &id)) p.sessionId = id;
      break;
    }
    case kDataBlock: {
      SessionPart* p = PartFor(h.session, offset);
      AddLocation(p, h, offset);
      ++p->blocks;
      ++p->records;
      break;
    }
    case kParity: {
      SessionPart* p = PartFor(h.session, offset);
      AddLocation(p, h, offset);
      ++p->parityRecords;
      ++p->records;
      break;
    }
    case kSessionEnd:
    case kContinuation: {
      SessionPart* p = PartFor(h.session, offset);
      p->end = h.type == kContinuation        ? PartEnd::kContinued
               : (h.flags & kFlagFailed) != 0 ? PartEnd::kFailed
                                              : PartEnd::kEnded;
      p->streamCount = std::max(p->streamCount, h.blockIndex);
      // A part whose start record was lost learns its volume from its end.
      if (p->volume == 0) p->volume = h.volume;
      ++p->records;
      PartEndHead head;
      std::shared_ptr<const SessionExtent> extent;
      if (DecodePartEnd(payload, &head, &extent)) {
        if (p->sessionId == 0) p->sessionId = head.sessionId;
        // A start record of another session id (a part the end does not vouch for) keeps
        // its own id: the readers see that they differ.
        if (head.sessionId == p->sessionId) p->extent = std::move(extent);
        p->member = head.member;
      }
      p->endRecord = offset;
      lastEnd_ = offset;
      lastEndEnd_ = offset + sizeof h + h.storedLength;
      break;
    }
    default:
      break;
  }
}

CartridgeLabel Cartridge::label() const {
  std::lock_guard lock(mu_);
  return label_;
}

uint64_t Cartridge::LogBytes() const {
  std::lock_guard lock(mu_);
  return end_ - kLabelSize;
}

uint64_t Cartridge::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<PartSummary> Cartridge::Parts() const {
  std::lock_guard lock(mu_);
  std::vector<PartSummary> out;
  out.reserve(parts_.size());
  for (const auto& p : parts_) {
    out.push_back({p.session, p.volume, p.end, p.streamCount, p.blocks, p.parityRecords,
                   p.sessionId, p.extent, p.damaged});
  }
  return out;
}

bool Cartridge::FindPart(uint16_t session, SessionPart* out) const {
  Lock lock(mu_);
  auto find = [&] {
    auto it = std::find_if(parts_.begin(), parts_.end(),
                           [&](const SessionPart& p) { return p.session == session; });
    return it == parts_.end() ? nullptr : &*it;
  };
  SessionPart* p = find();
  if (p == nullptr) return false;
  if (!p->indexed) {
    // Its records are read without the lock: appends and other readers go on meanwhile.
    SessionPart built = *p;
    std::vector<DamagedStretch> stretches;
    const uint64_t generation = generation_;
    lock.unlock();
    const Status s = IndexPart(built.begin, built.endRecord, &built, &stretches);
    lock.lock();
    p = find();
    if (p == nullptr) return false;
    if (!p->indexed && generation_ == generation && p->begin == built.begin) {
      if (!s.ok()) {
        // The file cannot be read there now: what the part holds is not known, which its
        // readers meet as blocks they cannot have.
        *out = *p;
        out->damaged = true;
        return true;
      }
      *p = std::move(built);
      p->indexed = true;
      damaged_.insert(damaged_.end(), stretches.begin(), stretches.end());
      std::sort(damaged_.begin(), damaged_.end(),
                [](const DamagedStretch& a, const DamagedStretch& b) { return a.begin < b.begin; });
    }
  }
  *out = *p;
  return true;
}

std::vector<DamagedStretch> Cartridge::Damaged() const {
  std::lock_guard lock(mu_);
  return damaged_;
}

uint16_t Cartridge::LastSession() const {
  std::lock_guard lock(mu_);
  uint16_t last = 0;
  for (const auto& p : parts_) last = std::max(last, p.session);
  return last;
}

uint16_t Cartridge::SessionsNumberedTo() const {
  std::lock_guard lock(mu_);
  uint16_t last = numberedTo_;
  for (const auto& p : parts_) last = std::max(last, p.session);
  return last;
}

Status Cartridge::Format(CartridgeLabel label) {
  Lock lock(mu_);
  label.capacity = label_.capacity;
  return WriteLabel(lock, &label);
}

Status Cartridge::Erase() {
  Lock lock(mu_);
  CartridgeLabel label = label_;
  return WriteLabel(lock, &label);
}

Status Cartridge::AppendControl(RecordType type, uint16_t session, uint16_t volume, uint32_t count,
                                const ControlInfo& info) {
  Lock lock(mu_);
  return AppendControlLocked(lock, type, session, volume, count, info);
}

Status Cartridge::AppendControlLocked(Lock& lock, RecordType type, uint16_t session,
                                      uint16_t volume, uint32_t count, const ControlInfo& info) {
  RecordHeader h{};
  h.type = type;
  h.session = session;
  h.volume = volume;
  h.blockIndex = count;
  // Written now, after everything queued: the payload is built here and does not outlive
  // the call.
  if (Status s = FlushLocked(lock); !s.ok()) return s;
  std::vector<uint8_t> payload;
  if (type == kSessionStart) {
    payload = EncodeStartInfo(info.sessionId);
  } else {
    PartEndHead head{};
    head.member = info.member;
    head.sessionId = info.sessionId;
    const SessionPart* part = nullptr;
    for (auto it = parts_.rbegin(); it != parts_.rend() && part == nullptr; ++it) {
      if (it->session == session) part = &*it;
    }
    head.partStart = part != nullptr ? part->begin : end_;
    head.prevEnd = lastEnd_;
    head.records = (part != nullptr ? part->records : 0) + 1;
    head.blocks = part != nullptr ? part->blocks : 0;
    head.parity = part != nullptr ? part->parityRecords : 0;
    if (info.failed) h.flags = kFlagFailed;
    payload = EncodePartEnd(head, info.extent);
  }
  h.storedLength = static_cast<uint32_t>(payload.size());
  h.payloadChecksum = BlockChecksum(payload.data(), payload.size());
  SealHeader(&h);
  const iovec iov[2] = {{&h, sizeof h}, {payload.data(), payload.size()}};
  if (Status s = file_->WriteAt(end_, iov); !s.ok()) {
    SetQueueErrorLocked(s);
    return s;
  }
  Apply(h, end_, 0, payload);
  written_.store(end_, std::memory_order_release);
  return Status();
}

void Cartridge::MoveEndLocked(uint64_t end, uint64_t claimed) {
  // Modulo 2^64, a move back is the same addition.
  if (const uint64_t grown = end - end_ - claimed; grown != 0) {
    claimed_.fetch_add(grown, std::memory_order_acq_rel);
  }
  end_ = end;
}

void Cartridge::FailLocked(const Status& s) {
  // The first failure is the one told; the log is loaded anew from the file by Heal.
  if (queueError_.ok()) SetQueueErrorLocked(s);
  syncFailed_ = false;
}

void Cartridge::SetQueueErrorLocked(Status s) {
  if (!s.ok() && queueError_.ok() && notice_ != nullptr) notice_(noticeContext_, s);
  if (s.ok()) syncFailed_ = false;
  failed_.store(!s.ok(), std::memory_order_release);
  queueError_ = std::move(s);
}

Status Cartridge::Reserve(uint64_t bytes, uint64_t capacity, uint64_t keep) {
  if (failed_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mu_);
    if (!queueError_.ok()) return queueError_;
  }
  capacity = CapacityOr(capacity);
  uint64_t claimed = claimed_.load(std::memory_order_relaxed);
  do {
    if (claimed + bytes + keep > capacity) {
      return Error(OXL_E_TAPE_FULL, "cartridge " + path_ + " is full");
    }
  } while (!claimed_.compare_exchange_weak(claimed, claimed + bytes, std::memory_order_acq_rel));
  reserved_.fetch_add(bytes, std::memory_order_acq_rel);
  return Status();
}

uint64_t Cartridge::TakeReserved(uint64_t bytes) {
  // Never more than is reserved: a caller that gives back too much cannot make room that is
  // in use look free.
  return std::min(bytes, TakeUpTo(reserved_, bytes, std::memory_order_acq_rel));
}

void Cartridge::Unreserve(uint64_t bytes) {
  if (bytes == 0) return;  // a block that takes all the room reserved for it
  claimed_.fetch_sub(TakeReserved(bytes), std::memory_order_acq_rel);
}

Status Cartridge::AppendBlock(RecordHeader h, const void* payload, uint64_t capacity,
                              uint32_t token, bool reserved, bool byWriter) {
  h.type = kDataBlock;
  SealHeader(&h);
  const uint64_t size = sizeof h + h.storedLength;
  if (!reserved) {
    if (Status s = Reserve(size, capacity); !s.ok()) return s;
  }
  Lock lock(mu_);
  // The record's reservation ends here. Its room stays claimed: the log takes it over when the
  // record is appended, or else it is given back.
  const uint64_t taken = TakeReserved(size);
  Status s = AppendLocked(lock, h, payload, token, taken, byWriter);
  if (!s.ok()) claimed_.fetch_sub(taken, std::memory_order_acq_rel);
  return s;
}

Status Cartridge::AppendLocked(Lock& lock, const RecordHeader& h, const void* payload,
                               uint32_t token, uint64_t claimed, bool byWriter) {
  if (token != kNoToken && release_ != nullptr) {
    if (Status s = MakeRoomLocked(lock, byWriter); !s.ok()) return s;
    queue_.push_back({h, payload, token});
    Apply(h, end_, claimed);
    WakeWriterLocked();
    return Status();
  }
  if (Status s = FlushLocked(lock); !s.ok()) return s;
  const iovec iov[2] = {{const_cast<RecordHeader*>(&h), sizeof h},
                        {const_cast<void*>(payload), h.storedLength}};
  if (Status s = file_->WriteAt(end_, iov); !s.ok()) return s;
  Apply(h, end_, claimed);
  written_.store(end_, std::memory_order_release);
  return Status();
}

Status Cartridge::Sync() {
  uint64_t upTo = 0;
  {
    Lock lock(mu_);
    if (Status s = FlushLocked(lock); !s.ok()) return s;
    upTo = written_.load(std::memory_order_relaxed);
  }
  if (Status s = file_->Sync(); !s.ok()) {
    // The kernel may have dropped what it could not write and a later sync would not tell:
    // nothing after this may be acknowledged as durable.
    Lock lock(mu_);
    if (queueError_.ok()) {
      SetQueueErrorLocked(s);
      syncFailed_ = true;
    }
    return s;
  }
  Lock lock(mu_);
  // Not past the log as it is now (a format meanwhile may have emptied it).
  if (queueError_.ok()) {
    synced_ = std::max(synced_, std::min(upTo, written_.load(std::memory_order_relaxed)));
    if (lastEnd_ != checkpointed_ && lastEndEnd_ <= synced_) WriteCheckpointLocked();
  }
  return Status();
}

void Cartridge::WriteCheckpointLocked() {
  LogCheckpoint c{};
  c.sequence = checkpointSequence_ + 1;
  c.lastEnd = lastEnd_;
  c.logEnd = lastEndEnd_;
  c.labelId = label_.randomId;
  for (const auto& p : parts_) numberedTo_ = std::max(numberedTo_, p.session);
  c.lastSession = numberedTo_;
  SealCheckpoint(&c);
  // Not synced here: the next sync takes it along, and until then the load finds the one
  // before (or reads the log record by record), which is never wrong, only slower.
  if (file_->WriteAt(kCheckpointSlots[c.sequence % 2], &c, sizeof c).ok()) {
    checkpointSequence_ = c.sequence;
    checkpointed_ = lastEnd_;
  }
}

Status Cartridge::ReadBlock(const BlockLocation& at, uint16_t session, uint16_t stream,
                            void* dest) const {
  if ((at.flags & kLocationLost) || at.offset < kLabelSize) {
    return Error(OXL_E_MEDIA_ERROR, "stream " + std::to_string(stream) + " block " +
                                        std::to_string(at.blockIndex) + " of session " +
                                        std::to_string(session) + " is not on " + path_);
  }
  if (at.offset + sizeof(RecordHeader) + at.storedLength >
      written_.load(std::memory_order_acquire)) {
    Lock lock(mu_);
    if (Status s = const_cast<Cartridge*>(this)->FlushLocked(lock); !s.ok()) return s;
  }
  RecordHeader h;
  const iovec iov[2] = {{&h, sizeof h}, {dest, at.storedLength}};
  if (Status s = file_->ReadAt(at.offset, iov); !s.ok()) return s;
  if (!IsValidHeader(h) || h.type != kDataBlock || h.session != session || h.stream != stream ||
      h.blockIndex != at.blockIndex || h.storedLength != at.storedLength ||
      h.payloadChecksum != at.payloadChecksum) {
    return Error(OXL_E_MEDIA_ERROR, "block record at " + std::to_string(at.offset) + " of " +
                                        path_ + " is not the block indexed there");
  }
  if (BlockChecksum(dest, h.storedLength) != h.payloadChecksum) {
    return Error(OXL_E_MEDIA_ERROR, "stream " + std::to_string(stream) + " block " +
                                        std::to_string(at.blockIndex) + " of " + path_ +
                                        " failed its checksum");
  }
  return Status();
}

Status Cartridge::AppendParity(RecordHeader h, const void* payload, uint64_t* end) {
  h.type = kParity;
  SealHeader(&h);
  Lock lock(mu_);
  if (Status s = MakeRoomLocked(lock, /*byWriter=*/true); !s.ok()) return s;
  queue_.push_back({h, payload, kNoToken});
  Apply(h, end_);
  WakeWriterLocked();
  *end = end_;
  return Status();
}

Status Cartridge::Flush() {
  Lock lock(mu_);
  return FlushLocked(lock);
}

Status Cartridge::ReadPayload(const BlockLocation& at, uint64_t skip, void* dest,
                              size_t bytes) const {
  if (at.offset + sizeof(RecordHeader) + at.storedLength >
      written_.load(std::memory_order_acquire)) {
    Lock lock(mu_);
    if (Status s = const_cast<Cartridge*>(this)->FlushLocked(lock); !s.ok()) return s;
  }
  return file_->ReadAt(at.offset + sizeof(RecordHeader) + skip, dest, bytes);
}

Status Cartridge::ReadParity(const BlockLocation& at, uint16_t session, void* dest) const {
  RecordHeader h;
  if (Status s = ReadPayload(at, 0, dest, at.storedLength); !s.ok()) return s;
  if (Status s = file_->ReadAt(at.offset, &h, sizeof h); !s.ok()) return s;
  if (!IsValidHeader(h) || h.type != kParity || h.session != session ||
      h.blockIndex != at.blockIndex || h.storedLength != at.storedLength ||
      BlockChecksum(dest, h.storedLength) != h.payloadChecksum) {
    return Error(OXL_E_MEDIA_ERROR,
                 "parity record at " + std::to_string(at.offset) + " of " + path_ + " is damaged");
  }
  return Status();
}

Status Cartridge::ReadRowMap(const BlockLocation& at, RowSlot* slots, size_t count) const {
  const size_t bytes = count * sizeof(RowSlot);
  uint8_t map[kMaxRowSlots * sizeof(RowSlot) + 4];
  if (count > kMaxRowSlots || at.storedLength != at.rawLength + bytes + 4) {
    return Error(OXL_E_MEDIA_ERROR, "parity record at " + std::to_string(at.offset) + " of " +
                                        path_ + " maps another row width");
  }
  if (Status s = ReadPayload(at, at.rawLength, map, bytes + 4); !s.ok()) return s;
  uint32_t crc = 0;
  std::memcpy(&crc, map + bytes, 4);
  if (Crc32c(0, map, bytes) != crc) {
    return Error(OXL_E_MEDIA_ERROR, "the row map of the parity record at " +
                                        std::to_string(at.offset) + " of " + path_ + " is damaged");
  }
  std::memcpy(slots, map, bytes);
  return Status();
}

Status Cartridge::CopyFrom(const Cartridge& source) {
  Lock mine(mu_, std::defer_lock);
  Lock theirs(source.mu_, std::defer_lock);
  std::lock(mine, theirs);
  if (retired_) return queueError_;
  if (Status s = const_cast<Cartridge&>(source).FlushLocked(theirs); !s.ok()) return s;
  WaitForFlushLocked(mine);
  DropQueueLocked();
  std::vector<uint8_t> buf(1 << 20);
  Status s;
  for (uint64_t off = 0; off < source.end_ && s.ok();) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), source.end_ - off));
    s = source.file_->ReadAt(off, buf.data(), n);
    if (s.ok()) s = file_->WriteAt(off, buf.data(), n);
    off += n;
  }
  if (s.ok()) s = file_->Truncate(source.end_);
  if (s.ok()) s = file_->Sync();
  if (!s.ok()) {
    FailLocked(s);
    return s;
  }
  SetQueueErrorLocked(Status());
  label_ = source.label_;
  capacity_.store(label_.capacity, std::memory_order_relaxed);
  MoveEndLocked(source.end_);
  written_ = source.end_;
  records_ = source.records_;
  lastEnd_ = source.lastEnd_;
  lastEndEnd_ = source.lastEndEnd_;
  checkpointed_ = source.checkpointed_;
  checkpointSequence_ = source.checkpointSequence_;
  ++generation_;
  parts_ = source.parts_;
  damaged_ = source.damaged_;
  synced_ = source.end_;
  return Status();
}

}  // namespace tapeengine
