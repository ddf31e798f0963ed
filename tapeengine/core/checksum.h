// Checksums of cartridge records: CRC-32C (Castagnoli) with the SSE4.2 instruction where the
// processor has it and a table otherwise; both give the same values. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tapeengine {

// Standard CRC-32C of the bytes, continuing from `crc` (0 for a fresh start).
uint32_t Crc32c(uint32_t crc, const void* data, size_t size);

// Checksum of a block payload: four CRC-32C lanes over the quarters of the payload, run side
// by side so the instruction's latency is hidden, folded with the length into one CRC-32C.
// Detects what CRC-32C of each quarter detects; not equal to Crc32c of the whole payload.
uint32_t BlockChecksum(const void* data, size_t size);

}  // namespace tapeengine
