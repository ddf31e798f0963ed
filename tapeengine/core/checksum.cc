// CRC-32C by instruction or table, chosen once at start-up.
#include "tapeengine/core/checksum.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace tapeengine {
namespace {

constexpr uint32_t kPoly = 0x82F63B78u;  // reflected Castagnoli polynomial

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kTable = MakeTable();

// Raw register update (no inversion), as the instruction does.
uint32_t UpdateTable(uint32_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) crc = kTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

uint32_t LanesTable(uint32_t c[4], const uint8_t* p, size_t lane) {
  for (int i = 0; i < 4; ++i) c[i] = UpdateTable(c[i], p + i * lane, lane);
  return 0;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t UpdateHw(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = crc;
  for (; n >= 8; n -= 8, p += 8) c = _mm_crc32_u64(c, Load64(p));
  uint32_t c32 = static_cast<uint32_t>(c);
  for (; n > 0; --n, ++p) c32 = _mm_crc32_u8(c32, *p);
  return c32;
}

__attribute__((target("sse4.2"))) uint32_t LanesHw(uint32_t c[4], const uint8_t* p, size_t lane) {
  uint64_t a = c[0], b = c[1], d = c[2], e = c[3];
  const uint8_t* p1 = p + lane;
  const uint8_t* p2 = p + 2 * lane;
  const uint8_t* p3 = p + 3 * lane;
  for (size_t i = 0; i < lane; i += 8) {
    a = _mm_crc32_u64(a, Load64(p + i));
    b = _mm_crc32_u64(b, Load64(p1 + i));
    d = _mm_crc32_u64(d, Load64(p2 + i));
    e = _mm_crc32_u64(e, Load64(p3 + i));
  }
  c[0] = static_cast<uint32_t>(a);
  c[1] = static_cast<uint32_t>(b);
  c[2] = static_cast<uint32_t>(d);
  c[3] = static_cast<uint32_t>(e);
  return 0;
}

const bool kHaveHw = __builtin_cpu_supports("sse4.2");
#else
const bool kHaveHw = false;
uint32_t UpdateHw(uint32_t crc, const uint8_t* p, size_t n) { return UpdateTable(crc, p, n); }
uint32_t LanesHw(uint32_t c[4], const uint8_t* p, size_t lane) { return LanesTable(c, p, lane); }
#endif

uint32_t Update(uint32_t crc, const uint8_t* p, size_t n) {
  return kHaveHw ? UpdateHw(crc, p, n) : UpdateTable(crc, p, n);
}

}  // namespace

uint32_t Crc32c(uint32_t crc, const void* data, size_t size) {
  return ~Update(~crc, static_cast<const uint8_t*>(data), size);
}

uint32_t BlockChecksum(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (size < 256) return Crc32c(0, p, size);
  const size_t lane = (size / 4) & ~size_t{7};
  uint32_t c[4] = {~0u, ~0u, ~0u, ~0u};
  if (kHaveHw) {
    LanesHw(c, p, lane);
  } else {
    LanesTable(c, p, lane);
  }
  uint64_t fold[3] = {(uint64_t{c[1]} << 32) | c[0], (uint64_t{c[3]} << 32) | c[2], size};
  uint32_t crc = Crc32c(0, fold, sizeof fold);
  return Crc32c(crc, p + 4 * lane, size - 4 * lane);
}

}  // namespace tapeengine
