// Handle block operations: buffers from the pool, block writes striped or mirrored over the
// tape set, reads through the read lists that a read session builds.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/atomic_take.h"
#include "tapeengine/core/block_codec.h"
#include "tapeengine/core/checksum.h"
#include "tapeengine/core/handle.h"

namespace tapeengine {
namespace {

std::string Num(uint32_t n) { return std::to_string(n); }

// The room a block of the largest size takes on a cartridge, record header included.
constexpr uint64_t kLargestRecord = sizeof(RecordHeader) + OXL_BLOCK_SIZE;

}  // namespace

Status Handle::GetFreeBuffer(void** buffer) {
  if (buffer == nullptr) return Error(OXL_E_INVALID_ARGUMENT, "no place for the buffer");
  const uint32_t quota = engine_->settings().buffersPerHandle;
  if (held_.fetch_add(1, std::memory_order_relaxed) >= quota) {
    held_.fetch_sub(1, std::memory_order_relaxed);
    return Error(OXL_E_NO_FREE_BUFFER,
                 "handle " + Num(id_) + " holds " + Num(quota) + " buffers, all it may");
  }
  uint32_t index = engine_->pool().Acquire(slice_, id_);
  if (index == BlockPool::kNone) {
    held_.fetch_sub(1, std::memory_order_relaxed);
    return Error(OXL_E_NO_FREE_BUFFER, "every block buffer of handle " + Num(id_) +
                                           " is held or on its way to a cartridge");
  }
  *buffer = engine_->pool().Data(index);
  return Status();
}

uint32_t Handle::FreeBuffers() const {
  const uint32_t quota = engine_->settings().buffersPerHandle;
  const uint32_t held = held_.load(std::memory_order_relaxed);
  return std::min(held < quota ? quota - held : 0, engine_->pool().FreeCount(slice_));
}

Status Handle::ReleaseBuffer(void* buffer) {
  BlockPool& pool = engine_->pool();
  uint32_t index = pool.IndexOf(buffer);
  if (index == BlockPool::kNone || !pool.Release(index, id_)) {
    return Error(OXL_E_BAD_BUFFER, "the buffer was not handed out to handle " + Num(id_));
  }
  held_.fetch_sub(1, std::memory_order_relaxed);
  return Status();
}

Status Handle::WriteBlock(void* buffer, uint16_t stream) {
  PendingWrite p;
  if (Status s = BeginWrite(buffer, stream, &p); !s.ok()) return s;
  return FinishWrite(&p);
}

Status Handle::BeginWrite(void* buffer, uint16_t stream, PendingWrite* p) {
  return BeginStart(buffer, stream, false, p);
}

Status Handle::BeginAheadWrite(void* buffer, uint16_t stream, PendingWrite* p) {
  return BeginStart(buffer, stream, true, p);
}

int32_t Handle::ReserveAhead(uint16_t stream, uint32_t blocks, uint32_t margin) {
  std::shared_lock lock(mu_);
  if (session_ != SessionState::kWriting || stream >= writers_.size() || tapes_.empty() ||
      full_.load(std::memory_order_relaxed)) {
    return OXL_E_SEQUENCE;
  }
  for (size_t m = 0; m < tapes_.size(); ++m) {
    if (!MemberHealthy(m)) return OXL_E_SEQUENCE;
  }
  const uint64_t capacity = engine_->capacity();
  for (size_t m = 0; m < tapes_.size(); ++m) {
    Status s = tapes_[m]->Reserve(blocks * kLargestRecord, capacity, margin * kLargestRecord);
    if (!s.ok()) {
      while (m-- > 0) tapes_[m]->Unreserve(blocks * kLargestRecord);
      return s.code();
    }
  }
  ahead_.fetch_add(blocks, std::memory_order_relaxed);
  return OXL_OK;
}

bool Handle::TakeAhead() { return TakeUpTo(ahead_, 1u) > 0; }

void Handle::UnreserveBlocks(uint32_t blocks) {
  if (blocks == 0) return;
  for (const auto& t : tapes_) {
    if (t) t->Unreserve(blocks * kLargestRecord);
  }
}

void Handle::ReleaseAhead(uint32_t blocks) {
  std::shared_lock lock(mu_);
  UnreserveBlocks(std::min(TakeUpTo(ahead_, blocks), blocks));
}

Status Handle::BeginStart(void* buffer, uint16_t stream, bool ahead, PendingWrite* p) {
  BlockPool& pool = engine_->pool();
  uint32_t index = pool.IndexOf(buffer);
  if (index == BlockPool::kNone || !pool.Transfer(index, id_, BlockPool::kPinned)) {
    if (ahead) ReleaseAhead(1);
    return Error(OXL_E_BAD_BUFFER, "the buffer was not handed out to handle " + Num(id_));
  }
  held_.fetch_sub(1, std::memory_order_relaxed);
  // The write holds one pin until FinishWrite; each cartridge that queues the block holds
  // another until the block is in its file. The last pin gives the buffer back.
  pool.Pin(index);
  p->index = index;
  Status s = BeginTaken(stream, ahead, p);
  if (!s.ok()) EndPending(p);
  return s;
}

void Handle::EndPending(PendingWrite* p) {
  const uint32_t index = p->index;
  p->members = 0;
  p->assigned = 0;
  p->digest = nullptr;
  p->byRow = false;
  p->mirrorLock = {};
  p->streamLock = {};
  p->handleLock = {};
  p->index = BlockPool::kNone;
  engine_->pool().Unpin(index);  // the write's own pin
}

Status Handle::BeginTaken(uint16_t stream, bool ahead, PendingWrite* p) {
  uint8_t* data = engine_->pool().Data(p->index);
  p->handleLock = std::shared_lock(mu_);
  // Without room reserved ahead left (a caller that did not keep count), an ordinary write.
  if (ahead && !TakeAhead()) ahead = false;
  if (session_ != SessionState::kWriting || stream >= writers_.size()) {
    if (ahead) UnreserveBlocks(1);
    if (session_ == SessionState::kReading) {
      return Error(OXL_E_WRONG_MODE, "write of a block in a read session");
    }
    if (session_ == SessionState::kWriteSpanned) {
      return Error(OXL_E_TAPE_FULL, "the tape set is full and the session waits for a new one");
    }
    if (session_ != SessionState::kWriting) {
      return Error(OXL_E_SEQUENCE, "no write session is open on handle " + Num(id_));
    }
    return Error(OXL_E_NO_SUCH_STREAM,
                 "stream " + Num(stream) + " is not open in session " + Num(sessionNo_));
  }
  if (!ahead && full_.load(std::memory_order_relaxed)) {
    return Error(OXL_E_TAPE_FULL,
                 "the tape set of RAID device " + Num(raid_->config.number) + " is full");
  }
  StreamWriter& w = *writers_[stream];
  p->streamLock = std::unique_lock(w.mu);
  w.inUse = true;
  const uint32_t block = w.nextBlock;
  engine_->MaybeCorrupt(raid_->config.number, sessionNo_, stream, block, data);

  RecordHeader& h = p->header;
  h = RecordHeader{};
  h.session = sessionNo_;
  h.stream = stream;
  h.volume = volume_;
  h.blockIndex = block;
  h.rawLength = OXL_BLOCK_SIZE;
  h.storedLength = OXL_BLOCK_SIZE;
  if (raid_->compression.load(std::memory_order_relaxed)) {
    if (size_t n = CompressToScratch(data, OXL_BLOCK_SIZE); n > 0) {
      // The block's own buffer carries the stored form until it is written.
      std::memcpy(data, ThreadScratch(), n);
      h.storedLength = static_cast<uint32_t>(n);
      h.flags = kFlagCompressed;
    }
    // The scratch buffer belongs to this thread: the checksum is taken here.
    h.payloadChecksum = BlockChecksum(data, h.storedLength);
    p->checksummed = true;
  }
  const RaidLayout& layout = *raid_->layout;
  const uint64_t capacity = engine_->capacity();
  const uint64_t size = sizeof h + h.storedLength;
  p->digest = &w.digest;

  Status s;
  Placement place = layout.Place(stream, block);
  p->assigned = place.members;
  // In step: the mirror lock keeps the members' logs in the same order until FinishWrite.
  if (place.inStep) p->mirrorLock = std::unique_lock(raid_->mirrorMu);
  // A block of a parity device: room on every working member, since which one takes it is
  // decided when it is appended, in the order the row takes its blocks (FinishWrite).
  if (place.byRow) {
    place.members = tapes_.size() >= 64 ? ~uint64_t{0} : (uint64_t{1} << tapes_.size()) - 1;
    if (const uint64_t unhealthy = UnhealthyMembers(); !layout.Tolerates(unhealthy)) {
      s = Error(OXL_E_DRIVE_FAILED, "RAID device " + Num(raid_->config.number) + " lost " +
                                        Num(static_cast<uint32_t>(std::popcount(unhealthy))) +
                                        " drives, more than its parity covers");
    }
  }
  for (uint64_t left = place.members; left != 0 && s.ok(); left &= left - 1) {
    const size_t m = static_cast<size_t>(std::countr_zero(left));
    if (!MemberHealthy(m)) {
      // A member that failed is passed over while the layout works without it.
      if (!layout.Tolerates(UnhealthyMembers())) {
        s = Error(OXL_E_DRIVE_FAILED,
                  "drive " + Num(raid_->members[m]->device.number) + " has failed");
      }
      continue;
    }
    if (!ahead) s = tapes_[m]->Reserve(size, capacity);
    if (s.ok()) p->members |= uint64_t{1} << m;
  }
  if (s.ok() && p->members == 0 && !place.byRow) {
    s = Error(OXL_E_DRIVE_FAILED,
              "every drive of RAID device " + Num(raid_->config.number) + " has failed");
  }
  if (!s.ok() && !ahead) {
    for (size_t m = 0; m < tapes_.size(); ++m) {
      if (p->members >> m & 1) tapes_[m]->Unreserve(size);
    }
  }
  if (!s.ok()) p->members = 0;
  if (ahead) {
    // The room reserved ahead: the members that take the block keep this record's share of
    // it, which the append spends; the rest goes back.
    for (size_t m = 0; m < tapes_.size(); ++m) {
      if (!tapes_[m]) continue;
      tapes_[m]->Unreserve((p->members >> m & 1) ? kLargestRecord - size : kLargestRecord);
    }
  }
  if (s.code() == OXL_E_TAPE_FULL) full_.store(true, std::memory_order_relaxed);
  if (s.ok()) {
    ++w.nextBlock;
    raid_->dataBlocksWritten.fetch_add(1, std::memory_order_relaxed);
    raid_->dataBytesWritten.fetch_add(OXL_BLOCK_SIZE, std::memory_order_relaxed);
  }
  p->byRow = s.ok() && place.byRow;
  return s;
}

Status Handle::FinishWrite(PendingWrite* p) {
  BlockPool& pool = engine_->pool();
  const uint32_t index = p->index;
  const uint8_t* data = pool.Data(index);
  RecordHeader& h = p->header;
  if (!p->checksummed) h.payloadChecksum = BlockChecksum(data, h.storedLength);
  // The stream's lock is held: its blocks chain in their order.
  *p->digest = ExtendDigest(*p->digest, h.payloadChecksum);
  for (uint64_t left = p->assigned; left != 0; left &= left - 1) {
    given_[std::countr_zero(left)].blocks.fetch_add(1, std::memory_order_relaxed);
  }
  const uint64_t capacity = engine_->capacity();
  Status s;
  if (p->byRow) {
    // The row's next data unit takes the block, in the order of the members' logs; a member
    // that failed leaves it to the row's parity. The others give back their room. The
    // members' own writer threads write their queues out, so this lock is never held across a
    // drive's write.
    std::lock_guard row(raid_->mirrorMu);
    const size_t taker = raid_->rows->NextMember();
    given_[taker].blocks.fetch_add(1, std::memory_order_relaxed);
    for (size_t m = 0; m < tapes_.size(); ++m) {
      if (m != taker && (p->members >> m & 1)) tapes_[m]->Unreserve(sizeof h + h.storedLength);
    }
    if (p->members >> taker & 1) {
      pool.Pin(index);
      s = tapes_[taker]->AppendBlock(h, data, capacity, index, /*reserved=*/true,
                                     /*byWriter=*/true);
      if (s.ok()) {
        Drive& drive = *raid_->members[taker];
        drive.blocksWritten.fetch_add(1, std::memory_order_relaxed);
        drive.bytesWritten.fetch_add(sizeof h + h.storedLength, std::memory_order_relaxed);
      } else {
        pool.Unpin(index);
      }
    }
    if (s.ok()) s = raid_->rows->Add(index, h, tapes_, UnhealthyMembers());
    EndPending(p);
    return s;
  }
  for (size_t m = 0; m < tapes_.size(); ++m) {
    if (!(p->members >> m & 1)) continue;
    if (!s.ok()) {
      tapes_[m]->Unreserve(sizeof h + h.storedLength);
      continue;
    }
    pool.Pin(index);
    Drive& drive = *raid_->members[m];
    drive.writing.fetch_add(1, std::memory_order_relaxed);
    const auto start = std::chrono::steady_clock::now();
    if (const uint32_t delay = drive.writeDelayMs.load(std::memory_order_relaxed); delay != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    s = tapes_[m]->AppendBlock(h, data, capacity, index, /*reserved=*/true, /*byWriter=*/true);
    const auto took = std::chrono::steady_clock::now() - start;
    drive.writeNanos.fetch_add(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()),
        std::memory_order_relaxed);
    drive.writing.fetch_sub(1, std::memory_order_relaxed);
    if (s.ok()) {
      drive.blocksWritten.fetch_add(1, std::memory_order_relaxed);
      drive.bytesWritten.fetch_add(sizeof h + h.storedLength, std::memory_order_relaxed);
    } else {
      pool.Unpin(index);
    }
  }
  EndPending(p);
  return s;
}

Status Handle::CheckReadable(uint16_t stream) const {
  if (session_ != SessionState::kReading) {
    if (session_ == SessionState::kWriting) {
      return Error(OXL_E_WRONG_MODE, "read of a block in a write session");
    }
    return Error(OXL_E_SEQUENCE, "no read session is open on handle " + Num(id_));
  }
  if (stream >= readers_.size() || !readers_[stream]) {
    return Error(
        OXL_E_NO_SUCH_STREAM,
        "stream " + Num(stream) + " is not in the read list of session " + Num(sessionNo_));
  }
  return Status();
}

Status Handle::ReadBlock(void** buffer, uint32_t* length, uint16_t stream) {
  if (buffer == nullptr) return Error(OXL_E_INVALID_ARGUMENT, "no place for the buffer");
  std::shared_lock lock(mu_);
  if (Status s = CheckReadable(stream); !s.ok()) return s;
  StreamReader& r = *readers_[stream];
  if (!r.refused.ok()) return r.refused;
  uint32_t index = 0;
  uint32_t raw = 0;
  if (Status s = ReadLocked(r, stream, &index, &raw); !s.ok()) return s;
  CountRead(1, raw);
  *buffer = engine_->pool().Data(index);
  if (length != nullptr) *length = raw;
  return Status();
}

void Handle::CountRead(uint32_t blocks, uint64_t bytes) const {
  raid_->dataBlocksRead.fetch_add(blocks, std::memory_order_relaxed);
  raid_->dataBytesRead.fetch_add(bytes, std::memory_order_relaxed);
}

uint32_t Handle::ListedUpTo(StreamReader& r, uint16_t stream, uint32_t want) const {
  if (r.tailPending && want > r.blocks.size() && !r.tailKnown.load(std::memory_order_acquire)) {
    std::lock_guard lock(r.tailMu);
    if (!r.tailKnown.load(std::memory_order_relaxed)) {
      const int64_t after =
          r.blocks.empty() ? ParityRead::kFromTheStart : int64_t{r.blocks.back().loc.blockIndex};
      // A member that failed since the lists were made had every block of its listed already.
      std::vector<ReadLocation> found;
      OpenParityRead().ListLostAfter(readAround_ | UnhealthyMembers(), stream, after, &found);
      // The maps found name blocks by number: a number between them that no map read names
      // (its row's maps were on members that cannot be read) is a block lost, never passed
      // over, so that no later block is handed out in its place.
      uint64_t next = after + 1;  // kFromTheStart is -1: from block 0
      r.tail.reserve(found.size());
      for (const ReadLocation& b : found) {
        if (b.loc.blockIndex < next) continue;  // named twice
        for (; next < b.loc.blockIndex; ++next) {
          r.tail.push_back({{0, static_cast<uint32_t>(next), 0, 0, 0, kLocationLost}, b.member});
        }
        r.tail.push_back(b);
        next = uint64_t{b.loc.blockIndex} + 1;
      }
      r.tailKnown.store(true, std::memory_order_release);
    }
  }
  return r.size();
}

Status Handle::ReadLocked(StreamReader& r, uint16_t stream, uint32_t* index, uint32_t* length) {
  const uint32_t next = r.pos.load(std::memory_order_relaxed);
  if (next >= ListedUpTo(r, stream, next + 1)) return EndOfStream(stream);
  void* out = nullptr;
  if (Status s = GetFreeBuffer(&out); !s.ok()) return s;
  const uint32_t pos = r.pos.fetch_add(1, std::memory_order_relaxed);
  uint32_t raw = 0;
  Status s = pos < ListedUpTo(r, stream, pos + 1)
                 ? ReadAt(r.at(pos), stream, static_cast<uint8_t*>(out), &raw)
                 : EndOfStream(stream);
  if (!s.ok()) {
    ReleaseBuffer(out);
    return s;
  }
  *index = engine_->pool().IndexOf(out);
  if (length != nullptr) *length = raw;
  return Status();
}

Status Handle::ReadBlocks(uint16_t stream, uint32_t max, uint32_t* indexes, uint32_t* lengths,
                          uint32_t* count, uint32_t* start, uint32_t* generation) {
  *count = 0;
  std::shared_lock lock(mu_);
  if (Status s = CheckReadable(stream); !s.ok()) return s;
  StreamReader& r = *readers_[stream];
  *start = r.pos.load(std::memory_order_relaxed);
  *generation = readGeneration_;
  if (!r.refused.ok()) return r.refused;
  Helpers& helpers = engine_->helpers();
  Status s = max >= 2 * kBlocksPerPart && max <= kMostShared && helpers.threads() > 0
                 ? ReadShared(r, stream, max, indexes, lengths, count, *start)
                 : ReadInTurn(r, stream, max, indexes, lengths, count);
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < *count; ++i) bytes += lengths[i];
  if (*count > 0) CountRead(*count, bytes);
  return s;
}

Status Handle::ReadInTurn(StreamReader& r, uint16_t stream, uint32_t max, uint32_t* indexes,
                          uint32_t* lengths, uint32_t* count) {
  *count = 0;
  for (uint32_t i = 0; i < max; ++i) {
    if (Status s = ReadLocked(r, stream, &indexes[i], &lengths[i]); !s.ok()) return s;
    *count = i + 1;
  }
  return Status();
}

namespace {

// One batch read shared by the calling thread and the helpers: part p reads a stretch of
// the claimed positions into its buffers.
struct SharedRead {
  const Handle* handle;
  Status (*read)(const Handle*, uint32_t pos, uint16_t stream, uint8_t* dest, uint32_t* length);
  BlockPool* pool;
  uint16_t stream;
  uint32_t begin, n, parts;
  const uint32_t* indexes;
  uint32_t* lengths;
  Status* results;
  bool* done;  // done[i]: results[i] holds the read's result
};

void ReadPart(void* context, unsigned part) {
  auto& sr = *static_cast<SharedRead*>(context);
  const uint32_t from = sr.n * part / sr.parts, to = sr.n * (part + 1) / sr.parts;
  for (uint32_t i = from; i < to; ++i) {
    sr.results[i] =
        sr.read(sr.handle, sr.begin + i, sr.stream, sr.pool->Data(sr.indexes[i]), &sr.lengths[i]);
    sr.done[i] = true;
    if (!sr.results[i].ok()) break;  // the run ends here; later blocks go back unread
  }
}

}  // namespace

Status Handle::ReadShared(StreamReader& r, uint16_t stream, uint32_t max, uint32_t* indexes,
                          uint32_t* lengths, uint32_t* count, uint32_t begin) {
  const uint32_t size = ListedUpTo(r, stream, begin + max);
  if (begin >= size) return EndOfStream(stream);
  // The buffers first, then the positions: the batch is what one read after another makes.
  const uint32_t want = std::min(max, size - begin);
  uint32_t n = 0;
  Status shortage;
  while (n < want) {
    void* out = nullptr;
    if (shortage = GetFreeBuffer(&out); !shortage.ok()) break;
    indexes[n++] = engine_->pool().IndexOf(out);
  }
  uint32_t expected = begin;
  if (n == 0 || !r.pos.compare_exchange_strong(expected, begin + n, std::memory_order_relaxed)) {
    // Another reader of the stream moved it: one read after another.
    for (uint32_t i = 0; i < n; ++i) ReleaseBuffer(engine_->pool().Data(indexes[i]));
    if (n == 0) return shortage;
    return ReadInTurn(r, stream, max, indexes, lengths, count);
  }
  Status results[kMostShared];
  bool done[kMostShared] = {};
  SharedRead sr{this,
                [](const Handle* h, uint32_t pos, uint16_t st, uint8_t* dest, uint32_t* length) {
                  return h->ReadAt(h->readers_[st]->at(pos), st, dest, length);
                },
                &engine_->pool(),
                stream,
                begin,
                n,
                std::max(1u, std::min(n / kBlocksPerPart, engine_->helpers().threads() + 1)),
                indexes,
                lengths,
                results,
                done};
  engine_->helpers().Run(ReadPart, &sr, sr.parts);
  uint32_t good = 0;
  while (good < n && done[good] && results[good].ok()) ++good;
  *count = good;
  if (good == n) return n < want ? shortage : (n < max ? EndOfStream(stream) : Status());
  // As one read after another: the block that failed is passed, the ones after it are not.
  for (uint32_t i = good; i < n; ++i) ReleaseBuffer(engine_->pool().Data(indexes[i]));
  expected = begin + n;
  r.pos.compare_exchange_strong(expected, begin + good + 1, std::memory_order_relaxed);
  return results[good];
}

void Handle::RewindRead(uint16_t stream, uint32_t pos, uint32_t generation) {
  std::shared_lock lock(mu_);
  if (session_ != SessionState::kReading || generation != readGeneration_ ||
      stream >= readers_.size() || !readers_[stream]) {
    return;
  }
  StreamReader& r = *readers_[stream];
  uint32_t now = r.pos.load(std::memory_order_relaxed);
  while (pos < now && !r.pos.compare_exchange_weak(now, pos, std::memory_order_relaxed)) {
  }
}

Status Handle::ReadFrom(const Cartridge& c, const BlockLocation& loc, uint16_t stream,
                        uint8_t* dest) const {
  if (!(loc.flags & kFlagCompressed)) return c.ReadBlock(loc, sessionNo_, stream, dest);
  uint8_t* scratch = ThreadScratch();
  if (Status s = c.ReadBlock(loc, sessionNo_, stream, scratch); !s.ok()) return s;
  return Decompress(scratch, loc.storedLength, dest, loc.rawLength);
}

Status Handle::ReadAt(const ReadLocation& at, uint16_t stream, uint8_t* dest,
                      uint32_t* rawLength) const {
  if (at.loc.flags & kLocationLost) {
    return Error(OXL_E_MEDIA_ERROR, "no member of the tape set holds stream " + Num(stream) +
                                        " block " + Num(at.loc.blockIndex) + " of session " +
                                        Num(sessionNo_));
  }
  // Offset 0 (the label's): a block that no member read holds, rebuilt from its row.
  if (at.loc.offset == 0) return ReadFromParity(at, stream, dest, rawLength);
  const size_t primary = at.member;
  Status s = !MemberHealthy(primary)
                 ? Error(OXL_E_DRIVE_FAILED,
                         "drive " + Num(raid_->members[primary]->device.number) + " has failed")
                 : ReadFrom(*tapes_[primary], at.loc, stream, dest);
  if (s.ok()) {
    raid_->members[primary]->blocksRead.fetch_add(1, std::memory_order_relaxed);
    raid_->members[primary]->bytesRead.fetch_add(at.loc.storedLength, std::memory_order_relaxed);
    *rawLength = at.loc.rawLength;
    return s;
  }
  // A member that keeps its own copy gives the block when the first cannot.
  const uint64_t copies = raid_->layout->CopiesOf(primary);
  for (size_t m = 0; m < tapes_.size() && copies != 0; ++m) {
    if (!(copies >> m & 1) || !MemberHealthy(m) || m >= memberParts_.size()) continue;
    const auto& streams = memberParts_[m].streams;
    if (stream >= streams.size()) continue;
    const auto& list = streams[stream];
    auto it = std::lower_bound(
        list.begin(), list.end(), at.loc.blockIndex,
        [](const BlockLocation& b, uint32_t index) { return b.blockIndex < index; });
    if (it == list.end() || it->blockIndex != at.loc.blockIndex) continue;
    if (ReadFrom(*tapes_[m], *it, stream, dest).ok()) {
      raid_->members[m]->blocksRead.fetch_add(1, std::memory_order_relaxed);
      raid_->members[m]->bytesRead.fetch_add(it->storedLength, std::memory_order_relaxed);
      *rawLength = it->rawLength;
      return Status();
    }
  }
  // A parity device rebuilds it from the rest of its row; one loss too many keeps the error.
  if (raid_->layout->Parity() != nullptr && ReadFromParity(at, stream, dest, rawLength).ok()) {
    return Status();
  }
  return s;
}

ParityRead& Handle::OpenParityRead() const {
  std::lock_guard lock(parityMu_);
  if (!parity_) {
    std::vector<Cartridge*> tapes(tapes_.size());
    for (size_t m = 0; m < tapes_.size(); ++m) {
      if (MemberHealthy(m) && !(readLost_ >> m & 1)) tapes[m] = tapes_[m].get();
    }
    parity_ =
        ParityRead::Open(*raid_->layout->Parity(), std::move(tapes), &memberParts_, sessionNo_);
  }
  return *parity_;
}

Status Handle::ReadFromParity(const ReadLocation& at, uint16_t stream, uint8_t* dest,
                              uint32_t* rawLength) const {
  const uint8_t* stored = nullptr;
  RowSlot slot{};
  if (Status s = OpenParityRead().Rebuild(stream, at.loc.blockIndex, UnhealthyMembers() | readLost_,
                                          &stored, &slot);
      !s.ok()) {
    return s;
  }
  if (slot.rawLength > OXL_BLOCK_SIZE || slot.storedLength > OXL_BLOCK_SIZE) {
    return Error(OXL_E_MEDIA_ERROR, "stream " + Num(stream) + " block " + Num(at.loc.blockIndex) +
                                        " rebuilt from parity is " + Num(slot.rawLength) +
                                        " bytes, more than a block");
  }
  *rawLength = slot.rawLength;
  if (slot.flags & kFlagCompressed) {
    return Decompress(stored, slot.storedLength, dest, slot.rawLength);
  }
  std::memcpy(dest, stored, slot.storedLength);
  return Status();
}

}  // namespace tapeengine
