// Cartridge files: loading (a torn tail cut off, damage skipped to the next whole record)
// and putting a cartridge right after a failed write or sync.
#include <algorithm>
#include <iterator>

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
  };
  std::vector<Scanned> scanned;
  // Where the scan resynchronised: the stretch and the index of the record after it.
  std::vector<std::pair<DamagedStretch, size_t>> skipped;
  uint64_t off = kLabelSize;
  while (off < size) {
    RecordHeader h;
    const char* bad = nullptr;
    if (Status s = ReadRecordHeader(*file_, off, size, &h, &bad); !s.ok()) return s;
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
    scanned.push_back({off, h});
    off += sizeof h + h.storedLength;
  }

  // Everything up to the last session end or continuation record was synced before that
  // record was written; payloads after it may be torn and are checked here.
  size_t firstUnsynced = 0;
  for (size_t i = scanned.size(); i > 0; --i) {
    uint8_t t = scanned[i - 1].header.type;
    if (t == kSessionEnd || t == kContinuation) {
      firstUnsynced = i;
      break;
    }
  }
  std::vector<uint8_t> payload(kMaxPayload);
  for (size_t i = firstUnsynced; i < scanned.size(); ++i) {
    const RecordHeader& h = scanned[i].header;
    if (h.storedLength == 0) continue;
    if (Status s = file_->ReadAt(scanned[i].offset + sizeof h, payload.data(), h.storedLength);
        !s.ok()) {
      return s;
    }
    if (BlockChecksum(payload.data(), h.storedLength) != h.payloadChecksum) {
      report->tornReason = "bad payload checksum in the unsynced tail";
      off = scanned[i].offset;
      scanned.resize(i);
      break;
    }
  }
  // A stretch with no whole record left after it is part of the torn tail.
  for (const auto& [stretch, next] : skipped) {
    if (next >= scanned.size()) {
      off = std::min(off, stretch.begin);
      break;
    }
  }
  for (const Scanned& r : scanned) Apply(r.header, r.offset);
  damaged_.clear();
  for (const auto& [stretch, next] : skipped) {
    if (next >= scanned.size()) break;
    damaged_.push_back(stretch);
    report->skipped.push_back(stretch);
    MarkLostLocked(stretch, next > 0 ? &scanned[next - 1].header : nullptr,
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

void Cartridge::MarkLostLocked(const DamagedStretch& stretch, const RecordHeader* before,
                               const RecordHeader* after) {
  const auto lost = [&](uint32_t block) {
    return BlockLocation{stretch.begin, block, 0, 0, kLocationLost};
  };
  auto find = [this](uint16_t session) -> SessionPart* {
    for (auto it = parts_.rbegin(); it != parts_.rend(); ++it) {
      if (it->session == session) return &*it;
    }
    return nullptr;
  };
  // The session of the record before goes on into the stretch unless that record ended it.
  SessionPart* open = nullptr;
  if (before != nullptr && before->type != kSessionEnd && before->type != kContinuation) {
    open = find(before->session);
  }
  if (open != nullptr) {
    for (auto& list : open->streams) {
      // The last block before the stretch, and whether the stream goes on after it unbroken.
      auto it = std::partition_point(list.begin(), list.end(), [&](const BlockLocation& b) {
        return b.offset < stretch.begin;
      });
      if (it == list.begin()) continue;  // no block here before it: nothing to go on from
      const uint32_t last = std::prev(it)->blockIndex;
      if (last == UINT32_MAX) continue;
      if (it != list.end() && it->blockIndex == last + 1) continue;
      list.insert(it, lost(last + 1));
    }
  }
  // A session whose first records were in the stretch: what came before its first blocks.
  if (after != nullptr && after->type != kSessionStart &&
      (open == nullptr || after->session != open->session)) {
    if (SessionPart* p = find(after->session); p != nullptr) {
      for (auto& list : p->streams) {
        if (list.empty() || list.front().offset < stretch.end || list.front().blockIndex == 0) {
          continue;
        }
        list.insert(list.begin(), lost(list.front().blockIndex - 1));
      }
    }
  }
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

  // The session that was being written stays on the tape, marked failed.
  const SessionPart& open = parts_.back();
  RecordHeader h{};
  h.type = kSessionEnd;
  h.flags = kFlagFailed;
  h.session = open.session;
  h.volume = open.volume;
  h.blockIndex = open.streamCount;
  h.payloadChecksum = BlockChecksum(nullptr, 0);
  SealHeader(&h);
  Status s = AppendLocked(lock, h, nullptr, kNoToken, 0);
  if (s.ok()) s = file_->Sync();
  if (!s.ok()) {
    SetQueueErrorLocked(s);
    syncFailed_ = true;  // cut back to before the mark on the next try
    return s;
  }
  synced_ = end_;
  return Status();
}

}  // namespace tapeengine
