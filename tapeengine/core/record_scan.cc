// Scanning a damaged stretch of a cartridge log for the next whole record.
#include "tapeengine/core/record_scan.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "tapeengine/core/checksum.h"

namespace tapeengine {
namespace {

// Moves through a cartridge log by its record headers. One function reads the header at a known
// offset, another searches onward byte by byte for the next record it can accept, and a third
// picks a checkpoint from the label's slots. The search tests candidates from cheap to costly:
// magic bytes in a window, then the header's validity and session, then the payload and the
// following header read from the file. No state is kept between calls.
constexpr size_t kWindow = 1 << 20;

// Whether a record with header `h` at `offset` is whole and ends where the log can go on.
Status Checks(const StorageFile& file, uint64_t offset, const RecordHeader& h, uint64_t size,
              std::vector<uint8_t>* payload, bool* whole) {
  *whole = false;
  const uint64_t end = offset + sizeof h + h.storedLength;
  if (end > size) return Status();
  if (h.storedLength > 0) {
    if (Status s = file.ReadAt(offset + sizeof h, payload->data(), h.storedLength); !s.ok()) {
      return s;
    }
  }
  // Runs for an empty payload too, so a header with storedLength 0 must still carry the checksum
  // of zero bytes.
  if (BlockChecksum(payload->data(), h.storedLength) != h.payloadChecksum) return Status();
  if (end + sizeof(RecordHeader) <= size) {
    RecordHeader next;
    if (Status s = file.ReadAt(end, &next, sizeof next); !s.ok()) return s;
    if (!IsValidHeader(next)) return Status();
  }  // else the log ends there, or in a torn header that the load cuts off
  *whole = true;
  return Status();
}

}  // namespace

Status ReadRecordHeader(const StorageFile& file, uint64_t offset, uint64_t size, RecordHeader* h,
                        const char** bad) {
  *bad = nullptr;
  // On this branch *h is left as it was, so a caller looks at the Status and *bad before using the
  // header.
  if (offset + sizeof *h > size) {
    *bad = "partial record header";
  } else if (Status s = file.ReadAt(offset, h, sizeof *h); !s.ok()) {
    return s;
  } else if (!IsValidHeader(*h)) {
    *bad = "bad record header";
  } else if (offset + sizeof *h + h->storedLength > size) {
    *bad = "record runs past the end";
  }
  return Status();
}

Status FindNextRecord(const StorageFile& file, uint64_t from, uint64_t size, uint16_t minSession,
                      FoundRecord* out) {
  *out = FoundRecord();
  std::vector<uint8_t> window(kWindow);
  std::vector<uint8_t> payload(kMaxRecordPayload);
  uint8_t magic[4];
  std::memcpy(magic, &kRecordMagic, sizeof magic);
  for (uint64_t at = from; at + sizeof(RecordHeader) <= size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kWindow, size - at));
    if (Status s = file.ReadAt(at, window.data(), n); !s.ok()) return s;
    // The loop condition leaves at least one header's length in the window, so this cannot wrap
    // below zero.
    const size_t last = n - sizeof(RecordHeader);  // the last start with a whole header here
    for (size_t i = 0; i <= last; ++i) {
      const void* hit = std::memchr(window.data() + i, magic[0], last + 1 - i);
      if (hit == nullptr) break;
      // Jumps to the hit; after a rejected candidate the loop goes on just one byte later, since a
      // real record may start inside the bytes of a false one.
      i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - window.data());
      if (std::memcmp(window.data() + i, magic, sizeof magic) != 0) continue;
      RecordHeader h;
      std::memcpy(&h, window.data() + i, sizeof h);
      if (!IsValidHeader(h) || h.session < minSession) continue;
      bool whole = false;
      if (Status s = Checks(file, at + i, h, size, &payload, &whole); !s.ok()) return s;
      if (whole) {
        *out = {true, at + i, h};
        return Status();
      }
    }
    if (n < kWindow) break;
    // Windows overlap by one byte less than a header, so a header cut by the window's end is seen
    // whole in the next.
    at += last + 1;
  }
  return Status();
}

bool FindCheckpoint(const StorageFile& file, int32_t labelId, uint64_t size, LogCheckpoint* best) {
  bool found = false;
  for (uint64_t slot : kCheckpointSlots) {
    uint8_t bytes[sizeof(LogCheckpoint)];
    LogCheckpoint c;
    if (!file.ReadAt(slot, bytes, sizeof bytes).ok() || !ReadCheckpoint(bytes, &c)) continue;
    if (c.labelId != labelId || c.lastEnd < kLabelSize || c.logEnd <= c.lastEnd ||
        c.logEnd > size) {
      continue;
    }
    // Slots with sequences 7 and 8 give 8; on a tie the earlier slot stays.
    if (!found || c.sequence > best->sequence) *best = c;
    found = true;
  }
  return found;
}

}  // namespace tapeengine
