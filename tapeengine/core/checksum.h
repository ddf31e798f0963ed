// Checksums of cartridge records: CRC-32C (Castagnoli), computed by ISA-L. Pure functions, safe
// from any thread; the values are part of the cartridge format and never change.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tapeengine {

// Standard CRC-32C of the bytes, continuing from `crc` (0 for a fresh start).
uint32_t Crc32c(uint32_t crc, const void* data, size_t size);

// Checksum of a block payload: the CRC-32C registers of the payload's four quarters, folded
// with the length into one CRC-32C. Detects what CRC-32C of each quarter detects; not equal to
// Crc32c of the whole payload.
uint32_t BlockChecksum(const void* data, size_t size);

}  // namespace tapeengine
