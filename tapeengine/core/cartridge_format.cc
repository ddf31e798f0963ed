// Sealing and checking of labels and record headers.
#include "tapeengine/core/cartridge_format.h"

#include "tapeengine/core/checksum.h"

namespace tapeengine {

void SealHeader(RecordHeader* h) {
  h->magic = kRecordMagic;
  h->headerChecksum = Crc32c(0, h, offsetof(RecordHeader, headerChecksum));
}

bool IsValidHeader(const RecordHeader& h) {
  if (h.magic != kRecordMagic) return false;
  if (h.headerChecksum != Crc32c(0, &h, offsetof(RecordHeader, headerChecksum))) return false;
  if (h.type < kSessionStart || h.type > kParity) return false;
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

}  // namespace tapeengine
