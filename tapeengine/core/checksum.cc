// CRC-32C from ISA-L, which picks the fastest code the processor runs (crc32 instruction
// lanes folded by carry-less multiplication where it has them) once at start-up.
#include "tapeengine/core/checksum.h"

#include <isa-l/crc.h>

#include <cstring>

namespace tapeengine {
namespace {

// ISA-L's iSCSI CRC is the CRC-32C register update without the inversions of the standard
// form: Crc32c(crc, data) == ~Register(~crc, data).
uint32_t Register(uint32_t reg, const uint8_t* p, size_t n) {
  return crc32_iscsi(const_cast<uint8_t*>(p), static_cast<int>(n), reg);
}

}  // namespace

uint32_t Crc32c(uint32_t crc, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Lengths beyond an int are taken in pieces (no record is that long; a map may come close).
  constexpr size_t kPiece = size_t{1} << 30;
  uint32_t reg = ~crc;
  for (; size > kPiece; size -= kPiece, p += kPiece) reg = Register(reg, p, kPiece);
  return ~Register(reg, p, size);
}

uint32_t BlockChecksum(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (size < 256) return Crc32c(0, p, size);
  // Each quarter's register from all ones, then the four registers and the length folded into
  // one CRC-32C, and the bytes the quarters leave over after it: the values cartridges hold.
  const size_t lane = (size / 4) & ~size_t{7};
  uint32_t c[4];
  for (int i = 0; i < 4; ++i) c[i] = Register(~0u, p + i * lane, lane);
  const uint64_t fold[3] = {(uint64_t{c[1]} << 32) | c[0], (uint64_t{c[3]} << 32) | c[2], size};
  const uint32_t crc = Crc32c(0, fold, sizeof fold);
  return Crc32c(crc, p + 4 * lane, size - 4 * lane);
}

}  // namespace tapeengine
