// Sealing and checking of labels and record headers.
#include "tapeengine/core/cartridge_format.h"

#include <cstring>

#include "tapeengine/core/checksum.h"

namespace tapeengine {

// Stamps the magic, and the version where there is one, then takes a CRC-32C of the bytes before
// the checksum field; the checks recompute it over the same range. Callers must therefore fill in
// the other covered fields before sealing, and seal again after changing one.
void SealHeader(RecordHeader* h) {
  h->magic = kRecordMagic;
  h->headerChecksum = Crc32c(0, h, offsetof(RecordHeader, headerChecksum));
}

bool IsValidHeader(const RecordHeader& h) {
  if (h.magic != kRecordMagic) return false;
  if (h.headerChecksum != Crc32c(0, &h, offsetof(RecordHeader, headerChecksum))) return false;
  if (h.type < kSessionStart || h.type > kParity) return false;
  // The payload is the parity and then its row map, so it must be longer than rawLength, which
  // counts the parity alone.
  if (h.type == kParity) {
    return h.rawLength <= kMaxStoredSize && h.storedLength > h.rawLength &&
           h.storedLength <= kMaxPayload;
  }
  if (h.type != kDataBlock) return h.rawLength == 0 && h.storedLength <= kMaxControlPayload;
  return h.storedLength <= kMaxStoredSize && h.rawLength <= kMaxBlockSize;
}

void SealLabel(CartridgeLabel* label) {
  label->magic = kLabelMagic;
  label->version = kLabelVersion;
  label->checksum = Crc32c(0, label, offsetof(CartridgeLabel, checksum));
}

bool IsValidLabel(const CartridgeLabel& label) {
  return label.magic == kLabelMagic && label.version == kLabelVersion &&
         label.checksum == Crc32c(0, &label, offsetof(CartridgeLabel, checksum));
}

void SealCheckpoint(LogCheckpoint* c) {
  c->magic = kCheckpointMagic;
  c->version = kCheckpointVersion;
  c->checksum = Crc32c(0, c, offsetof(LogCheckpoint, checksum));
}

bool ReadCheckpoint(const uint8_t (&slot)[sizeof(LogCheckpoint)], LogCheckpoint* c) {
  // Copied before any check, so *c is overwritten even when the result is false.
  std::memcpy(c, slot, sizeof *c);
  if (c->magic != kCheckpointMagic) return false;
  if (c->version == kCheckpointVersion) {
    return c->checksum == Crc32c(0, c, offsetof(LogCheckpoint, checksum));
  }
  // Version 1 ends after labelId with its checksum.
  constexpr size_t kV1Checked = offsetof(LogCheckpoint, lastSession);
  // At offset 36, where the current layout has lastSession and reserved0.
  uint32_t v1Checksum;
  std::memcpy(&v1Checksum, slot + kV1Checked, sizeof v1Checksum);
  if (c->version != 1 || v1Checksum != Crc32c(0, slot, kV1Checked)) return false;
  // Without this, half of the old checksum would pass for a session number; version stays 1.
  c->lastSession = 0;
  c->reserved0 = 0;
  c->reserved1 = 0;
  c->checksum = 0;
  return true;
}

}  // namespace tapeengine
