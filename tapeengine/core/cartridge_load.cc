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
  uint64_t off = kLabelSize;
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
      const uint16_t minSession = scanned.empty() ? 0 : scanned.back().header.session;
      if (Status s = FindNextRecord(*file_, off + 1, size, minSession, &next); !s.ok()) return s;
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
  uint64_t syncedEnd = kLabelSize;
  size_t firstUnsynced = 0;
  for (size_t i = scanned.size(); i > 0; --i) {
    const RecordHeader& h = scanned[i - 1].header;
    if (h.type == kSessionEnd || h.type == kContinuation) {
      firstUnsynced = i;
      syncedEnd = scanned[i - 1].offset + sizeof h + h.storedLength;
      break;
    }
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
  damaged_.clear();
  for (const auto& [stretch, next] : skipped) {
    if (stretch.begin >= off || next >= scanned.size()) break;
    damaged_.push_back(stretch);
    report->skipped.push_back(stretch);
    MarkDamagedLocked(next > 0 ? &scanned[next - 1].header : nullptr, &scanned[next].header);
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
  if (queueError_.ok()) return Status();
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
