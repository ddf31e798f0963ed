// Compression of blocks on the cartridge (zstd) with per-thread contexts and scratch space,
// made once per thread, so no block allocates. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tapeengine/core/status.h"

namespace tapeengine {

// Scratch space of the calling thread, big enough for any stored payload.
uint8_t* ThreadScratch();
// Compresses src into the thread's scratch; returns the compressed size, or 0 when the block
// does not get smaller (it is then stored as it is).
size_t CompressToScratch(const void* src, size_t size);
// Expands a stored payload into dest, which must come out exactly rawLength bytes long.
Status Decompress(const void* src, size_t size, void* dest, size_t rawLength);

}  // namespace tapeengine
