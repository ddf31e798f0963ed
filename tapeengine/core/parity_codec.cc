// Parity and recovery through ISA-L: xor_gen for P and for one lost unit with P at hand,
// pq_gen for P+Q, and the erasure-code functions with an inverted matrix for the rest.
#include "tapeengine/core/parity_codec.h"

#include <isa-l/erasure_code.h>
#include <isa-l/raid.h>

#include <bit>

namespace tapeengine {
namespace {

// Coefficient of data unit j in parity unit u: 1 in P, 2^j in Q.
unsigned char Coefficient(size_t u, size_t j) {
  unsigned char c = 1;
  for (size_t i = 0; u == 1 && i < j; ++i) c = gf_mul(c, 2);
  return c;
}

}  // namespace

void EncodeParity(size_t k, size_t len, uint8_t* const* data, uint8_t* p, uint8_t* q) {
  void* v[kMaxParityData + 2];
  for (size_t j = 0; j < k; ++j) v[j] = data[j];
  v[k] = p;
  if (q == nullptr) {
    xor_gen(static_cast<int>(k + 1), static_cast<int>(len), v);
    return;
  }
  v[k + 1] = q;
  pq_gen(static_cast<int>(k + 2), static_cast<int>(len), v);
}

bool RecoverData(size_t k, size_t parityUnits, size_t len, uint8_t* const* units, uint64_t lost) {
  const uint64_t dataMask = (uint64_t{1} << k) - 1;
  const uint64_t lostData = lost & dataMask;
  if (lostData == 0) return true;
  const size_t units_ = k + parityUnits;
  const uint64_t allMask = (uint64_t{1} << units_) - 1;
  if (static_cast<size_t>(std::popcount(lost & allMask)) > parityUnits) return false;

  if (std::popcount(lostData) == 1 && !(lost >> k & 1)) {
    // One data unit lost and P at hand: the XOR of the others and P.
    const size_t target = static_cast<size_t>(std::countr_zero(lostData));
    void* v[kMaxParityData + 1];
    size_t n = 0;
    for (size_t j = 0; j <= k; ++j) {
      if (j != target) v[n++] = units[j];
    }
    v[n++] = units[target];
    xor_gen(static_cast<int>(n), static_cast<int>(len), v);
    return true;
  }

  // The k surviving units of lowest number, and the rows of the code that made them.
  unsigned char b[kMaxParityData * kMaxParityData];
  unsigned char inv[kMaxParityData * kMaxParityData];
  uint8_t* sources[kMaxParityData];
  size_t n = 0;
  for (size_t u = 0; u < units_ && n < k; ++u) {
    if (lost >> u & 1) continue;
    for (size_t j = 0; j < k; ++j) {
      b[n * k + j] = u < k ? (u == j ? 1 : 0) : Coefficient(u - k, j);
    }
    sources[n++] = units[u];
  }
  if (n < k || gf_invert_matrix(b, inv, static_cast<int>(k)) != 0) return false;
  // Row j of the inverse gives data unit j from the sources.
  unsigned char rows[2 * kMaxParityData];
  uint8_t* outputs[2];
  size_t m = 0;
  for (uint64_t left = lostData; left != 0; left &= left - 1) {
    const size_t j = static_cast<size_t>(std::countr_zero(left));
    for (size_t i = 0; i < k; ++i) rows[m * k + i] = inv[j * k + i];
    outputs[m++] = units[j];
  }
  unsigned char tables[32 * kMaxParityData * 2];
  ec_init_tables(static_cast<int>(k), static_cast<int>(m), rows, tables);
  ec_encode_data(static_cast<int>(len), static_cast<int>(k), static_cast<int>(m), tables, sources,
                 outputs);
  return true;
}

}  // namespace tapeengine
