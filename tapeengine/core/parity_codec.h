// Parity of stripe rows and the recovery of lost units, over the ISA-L library: P is the XOR of
// the data units, Q the sum of 2^j times data unit j in GF(2^8) (polynomial 0x11D).
// Contracts: no allocation, no lock; the vectors are `len` bytes each, 32-byte aligned, and
// `len` a multiple of kParityAlign (the library's demands). The caller gives every data slot a
// vector, a zero vector for a slot that a partial row leaves empty, so the library always sees
// at least 2 data vectors (a parity device has 3 members at least).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tapeengine {

inline constexpr size_t kParityAlign = 32;
inline constexpr size_t kMaxParityData = 32;  // data units of a row

// Rounds a payload length up to what the library takes.
inline size_t ParityLength(size_t bytes) {
  return (bytes + kParityAlign - 1) / kParityAlign * kParityAlign;
}

// Computes P (and Q when `q` is not null) over data[0..k-1]; 2 <= k <= kMaxParityData.
void EncodeParity(size_t k, size_t len, uint8_t* const* data, uint8_t* p, uint8_t* q);

// Recomputes the data vectors named in `lost` (bit j: data j; bit k: P, bit k+1: Q) from the
// others, in place: units[0..k-1] are the data, units[k] P, units[k+1] Q (when parityUnits is
// 2). Lost parity is not recomputed. False when more units are lost than parity can cover.
bool RecoverData(size_t k, size_t parityUnits, size_t len, uint8_t* const* units, uint64_t lost);

}  // namespace tapeengine
