// Cartridge files: loading (a torn tail cut off, damage skipped to the next whole record)
// and putting a cartridge right after a failed write or sync.
#include <algorithm>

#include "tapeengine/core/cartridge.h"
#include "tapeengine/core/checksum.h"
#include "tapeengine/core/record_scan.h"

namespace tapeengine {

Status Cartridge::Load(LoadReport* report) {
  std::lock_guard lock(mu_);
  return LoadLocked(report);
}

Status Cartridge::LoadLocked(LoadReport* report) {
  *report = LoadReport();
  uint64_t size = 0;
  if (Status s = file_->Size(&size); !s.ok()) return s;
  report->fileSize = size;
  if (size < sizeof(CartridgeLabel)) {
    return Error(OXL_E_MEDIA_ERROR, "cartridge " + path_ + " has no label");
  }
  CartridgeLabel label;
  if (Status s = file_->ReadAt(0, &label, sizeof label); !s.ok()) return s;
  if (!IsValidLabel(label)) {
    return Error(OXL_E_MEDIA_ERROR, "cartridge " + path_ + " has a damaged label");
  }
  label_ = label;
  capacity_.store(label.capacity, std::memory_order_relaxed);
  if (size < kLabelSize) {
    // The label page was cut short after the label itself: give the page back its length.
    if (Status s = file_->Truncate(kLabelSize); !s.ok()) return s;
    report->tornReason = "short label page";
  }

  struct Scanned {
    uint64_t offset;
    RecordHeader header;
    size_t control;  // index in controls of a control record's payload
  };
  std::vector<Scanned> scanned;
  std::vector<std::vector<uint8_t>> controls;
  // Where the scan resynchronised: the stretch and the index of the record after it.
  std::vector<std::pair<DamagedStretch, size_t>> skipped;
  // The parts up to the checkpoint come from their summaries; the records after it are read.
  LogCheckpoint checkpoint{};
  const bool checkpointed = FindCheckpoint(*file_, label_.randomId, size, &checkpoint);
  uint64_t from = kLabelSize;
  if (!checkpointed || !LoadCheckpointLocked(checkpoint, size, &from)) from = kLabelSize;
  // The log up to a checkpoint's end was synced before the checkpoint was written: damage there
  // is a damaged stretch, never a torn tail to cut, also where it hit the end records that
  // lead to it (and so the chain above). Its session numbers are never given again.
  const uint64_t syncedByCheckpoint = checkpointed ? checkpoint.logEnd : kLabelSize;
  if (checkpointed) {
    numberedTo_ = std::max(numberedTo_, checkpoint.lastSession);
    // The next checkpoint goes past it, also when its chain could not be followed.
    checkpointSequence_ = std::max(checkpointSequence_, checkpoint.sequence);
  }
  const uint16_t summarized = parts_.empty() ? 0 : parts_.back().session;
  uint64_t off = from;
  while (off < size) {
    RecordHeader h;
    const char* bad = nullptr;
    if (Status s = ReadRecordHeader(*file_, off, size, &h, &bad); !s.ok()) return s;
    std::vector<uint8_t> control;
    if (bad == nullptr && IsControl(h.type)) {
      // Control records are read whole: the index is made of what they say.
      control.resize(h.storedLength);
      if (Status s = file_->ReadAt(off + sizeof h, control.data(), control.size()); !s.ok()) {
        return s;
      }
      if (BlockChecksum(control.data(), control.size()) != h.payloadChecksum) {
        bad = "bad control record payload";
      }
    }
    if (bad != nullptr) {
      // Damage is skipped when a whole record follows it; else it is the torn tail.
      FoundRecord next;
      const uint16_t minSession = scanned.empty() ? summarized : scanned.back().header.session;
      if (Status s = FindNextRecord(*file_, off + 1, size, minSession, &next); !s.ok()) return s;
      if (!next.found && off < syncedByCheckpoint) {
        skipped.push_back({{off, syncedByCheckpoint}, scanned.size()});
        off = syncedByCheckpoint;
        continue;
      }
      if (!next.found) {
        report->tornReason = bad;
        break;
      }
      skipped.push_back({{off, next.offset}, scanned.size()});
      off = next.offset;
      continue;
    }
    scanned.push_back({off, h, controls.size()});
    if (IsControl(h.type)) controls.push_back(std::move(control));
    off += sizeof h + h.storedLength;
  }

  // Everything up to the last session end or continuation record was synced before that
  // record was written. After it nothing was: a host crash may have left any page of it
  // unwritten, so the first damage there ends the log (a stretch skipped there, or a payload
  // that fails its checksum).
  uint64_t syncedEnd = std::max(from, syncedByCheckpoint);
  for (size_t i = scanned.size(); i > 0; --i) {
    const RecordHeader& h = scanned[i - 1].header;
    if (h.type == kSessionEnd || h.type == kContinuation) {
      syncedEnd = std::max(syncedEnd, scanned[i - 1].offset + sizeof h + h.storedLength);
      break;
    }
  }
  size_t firstUnsynced = 0;
  while (firstUnsynced < scanned.size() && scanned[firstUnsynced].offset < syncedEnd) {
    ++firstUnsynced;
  }
  for (const auto& [stretch, next] : skipped) {
    if (stretch.begin >= syncedEnd) {
      if (off > stretch.begin) report->tornReason = "damage after the last synced session end";
      off = std::min(off, stretch.begin);
      break;
    }
  }
  std::vector<uint8_t> payload(kMaxRecordPayload);
  for (size_t i = firstUnsynced; i < scanned.size() && scanned[i].offset < off; ++i) {
    const RecordHeader& h = scanned[i].header;
    if (h.storedLength == 0 || IsControl(h.type)) continue;  // control payloads: checked above
    if (Status s = file_->ReadAt(scanned[i].offset + sizeof h, payload.data(), h.storedLength);
        !s.ok()) {
      return s;
    }
    if (BlockChecksum(payload.data(), h.storedLength) != h.payloadChecksum) {
      report->tornReason = "bad payload checksum in the unsynced tail";
      off = scanned[i].offset;
      break;
    }
  }
  while (!scanned.empty() && scanned.back().offset >= off) scanned.pop_back();
  for (const Scanned& r : scanned) {
    Apply(r.header, r.offset, 0,
          IsControl(r.header.type) ? std::span<const uint8_t>(controls[r.control])
                                   : std::span<const uint8_t>());
  }
  for (const auto& [stretch, next] : skipped) {
    if (stretch.begin >= off) break;
    damaged_.push_back(stretch);
    report->skipped.push_back(stretch);
    // A stretch that runs to the checkpoint's end has no record after it.
    MarkDamagedLocked(next > 0 ? &scanned[next - 1].header : nullptr,
                      next < scanned.size() ? &scanned[next].header : nullptr);
  }
  MoveEndLocked(off);
  written_ = off;
  synced_ = off;
  report->validEnd = off;
  report->records = records_;
  if (off < size) {
    if (Status s = file_->Truncate(off); !s.ok()) return s;
  }
  return Status();
}

namespace {

// A control record at `at` read whole and checked: its header, and its payload's checksum.
bool ReadControl(const StorageFile& file, uint64_t at, uint64_t size, RecordHeader* h,
                 std::vector<uint8_t>* payload) {
  const char* bad = nullptr;
  if (!ReadRecordHeader(file, at, size, h, &bad).ok() || bad != nullptr || !IsControl(h->type)) {
    return false;
  }
  payload->resize(h->storedLength);
  return file.ReadAt(at + sizeof *h, payload->data(), payload->size()).ok() &&
         BlockChecksum(payload->data(), payload->size()) == h->payloadChecksum;
}

}  // namespace

bool Cartridge::LoadCheckpointLocked(const LogCheckpoint& best, uint64_t size, uint64_t* logEnd) {
  // From the last end record back to the log's start: each end record names its part's start
  // and the end record before it, which must end where that start is.
  struct Link {
    uint64_t start;
    RecordHeader startHeader;
    uint64_t end;
    RecordHeader endHeader;
    PartEndHead head;
    std::shared_ptr<const SessionExtent> extent;
    uint64_t sessionId;
  };
  std::vector<Link> chain;
  std::vector<uint8_t> payload;
  uint64_t at = best.lastEnd, endsAt = best.logEnd;
  for (;;) {
    Link l{};
    l.end = at;
    if (!ReadControl(*file_, at, size, &l.endHeader, &payload) ||
        l.endHeader.type == kSessionStart || at + sizeof l.endHeader + payload.size() != endsAt ||
        !DecodePartEnd(payload, &l.head, &l.extent) || l.head.partStart < kLabelSize ||
        l.head.partStart >= at) {
      return false;
    }
    l.start = l.head.partStart;
    if (!ReadControl(*file_, l.start, size, &l.startHeader, &payload) ||
        l.startHeader.type != kSessionStart || l.startHeader.session != l.endHeader.session ||
        !DecodeStartInfo(payload, &l.sessionId) || l.sessionId != l.head.sessionId) {
      return false;
    }
    chain.push_back(std::move(l));
    const PartEndHead& head = chain.back().head;
    if (head.prevEnd == 0) {
      if (head.partStart != kLabelSize) return false;
      break;
    }
    if (head.prevEnd < kLabelSize || head.prevEnd >= head.partStart) return false;
    endsAt = head.partStart;
    at = head.prevEnd;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    SessionPart p;
    p.session = it->startHeader.session;
    p.volume = it->startHeader.volume;
    p.end = it->endHeader.type == kContinuation        ? PartEnd::kContinued
            : (it->endHeader.flags & kFlagFailed) != 0 ? PartEnd::kFailed
                                                       : PartEnd::kEnded;
    p.streamCount =
        std::max<uint32_t>(std::max(it->startHeader.blockIndex, it->endHeader.blockIndex),
                           it->extent ? static_cast<uint32_t>(it->extent->streams.size()) : 0);
    p.blocks = it->head.blocks;
    p.parityRecords = it->head.parity;
    p.sessionId = it->sessionId;
    p.extent = std::move(it->extent);
    p.member = it->head.member;
    p.begin = it->start;
    p.records = it->head.records;
    p.indexed = false;
    p.endRecord = it->end;
    records_ += p.records;
    parts_.push_back(std::move(p));
  }
  lastEnd_ = best.lastEnd;
  lastEndEnd_ = best.logEnd;
  checkpointed_ = best.lastEnd;
  checkpointSequence_ = best.sequence;
  MoveEndLocked(best.logEnd);
  *logEnd = best.logEnd;
  return true;
}

Status Cartridge::IndexPart(uint64_t begin, uint64_t end, SessionPart* part,
                            std::vector<DamagedStretch>* stretches) const {
  uint64_t blocks = 0, parity = 0, records = 1;  // the end record
  for (uint64_t off = begin; off < end;) {
    RecordHeader h;
    const char* bad = nullptr;
    if (Status s = ReadRecordHeader(*file_, off, end, &h, &bad); !s.ok()) return s;
    if (bad == nullptr && h.session != part->session) bad = "a record of another session";
    if (bad != nullptr) {
      part->damaged = true;
      FoundRecord next;
      if (Status s = FindNextRecord(*file_, off + 1, end, part->session, &next); !s.ok()) return s;
      stretches->push_back({off, next.found ? next.offset : end});
      if (!next.found) break;
      off = next.offset;
      continue;
    }
    ++records;
    if (h.type == kDataBlock || h.type == kParity) {
      AddLocation(part, h, off);
      ++(h.type == kDataBlock ? blocks : parity);
    } else if (h.type != kSessionStart || off != begin) {
      part->damaged = true;  // a control record inside a part
    }
    off += sizeof h + h.storedLength;
  }
  // What the part's end record counted and what its records are must agree.
  if (blocks != part->blocks || parity != part->parityRecords || records != part->records) {
    part->damaged = true;
  }
  return Status();
}

void Cartridge::MarkDamagedLocked(const RecordHeader* before, const RecordHeader* after) {
  auto mark = [this](uint16_t session) {
    for (auto it = parts_.rbegin(); it != parts_.rend(); ++it) {
      if (it->session == session) {
        it->damaged = true;
        return;
      }
    }
  };
  // The session of the record before goes on into the stretch unless that record ended it.
  if (before != nullptr && before->type != kSessionEnd && before->type != kContinuation) {
    mark(before->session);
  }
  // The stretch may have held the first records of the session after it, its start among them.
  if (after != nullptr && after->type != kSessionStart) mark(after->session);
}

Status Cartridge::Heal() {
  Lock lock(mu_);
  WaitForFlushLocked(lock);
  if (queueError_.ok() || retired_) return queueError_;
  DropQueueLocked();
  // After a failed write the file holds what reached it, which the load below reads as it
  // would after a restart (cutting the torn record); after a failed sync only what was synced
  // before can be trusted.
  if (syncFailed_) {
    if (Status s = file_->Truncate(synced_); !s.ok()) return s;
  }
  // Indexed anew from the file: the index held the records that were queued and dropped.
  parts_.clear();
  damaged_.clear();
  records_ = 0;
  lastEnd_ = lastEndEnd_ = 0;
  ++generation_;
  MoveEndLocked(kLabelSize);
  written_ = kLabelSize;
  LoadReport report;
  if (Status s = LoadLocked(&report); !s.ok()) return s;
  SetQueueErrorLocked(Status());
  if (parts_.empty() || parts_.back().end != PartEnd::kOpen) return Status();

  // The session that was being written stays on the tape, marked failed, by an end record
  // written once what it holds is synced.
  const SessionPart& open = parts_.back();
  ControlInfo info;
  info.sessionId = open.sessionId;
  info.failed = true;
  Status s = file_->Sync();
  if (s.ok()) {
    s = AppendControlLocked(lock, kSessionEnd, open.session, open.volume, open.streamCount, info);
  }
  if (s.ok()) s = file_->Sync();
  if (!s.ok()) {
    if (queueError_.ok()) SetQueueErrorLocked(s);
    syncFailed_ = true;  // cut back to before the mark on the next try
    return s;
  }
  synced_ = end_;
  return Status();
}

}  // namespace tapeengine
