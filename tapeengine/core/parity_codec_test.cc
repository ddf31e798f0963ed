// Parity codec: every choice of lost units that parity covers comes back byte for byte, for
// P alone and for P+Q, over the narrowest and wider rows; one loss more is refused.
#include "tapeengine/core/parity_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <vector>

#include "tapeengine/core/parity_rows.h"

namespace tapeengine {
namespace {

struct Row {
  Row(size_t k, size_t parityUnits, size_t len, uint32_t seed) : k(k), p(parityUnits), len(len) {
    std::mt19937 rng(seed);
    for (size_t u = 0; u < k + p; ++u) {
      buffers.push_back(std::make_unique<ParityBuffer>(len));
      units.push_back(buffers.back()->data());
    }
    for (size_t j = 0; j < k; ++j) {
      for (size_t i = 0; i < len; ++i) units[j][i] = static_cast<uint8_t>(rng());
    }
    EncodeParity(k, len, units.data(), units[k], p > 1 ? units[k + 1] : nullptr);
    for (size_t u = 0; u < k + p; ++u) original.emplace_back(units[u], units[u] + len);
  }
  size_t k, p, len;
  std::vector<std::unique_ptr<ParityBuffer>> buffers;
  std::vector<uint8_t*> units;
  std::vector<std::vector<uint8_t>> original;
};

TEST(ParityCodecTest, EveryCoveredLossComesBack) {
  const struct {
    size_t k, parityUnits, len;
  } shapes[] = {{2, 1, 64}, {4, 1, 65536}, {2, 2, 32}, {4, 2, 4096}, {17, 2, 96}};
  for (const auto& shape : shapes) {
    const size_t units = shape.k + shape.parityUnits;
    for (uint64_t lost = 1; lost < (uint64_t{1} << units); ++lost) {
      const size_t count = static_cast<size_t>(std::popcount(lost));
      if (count > shape.parityUnits) continue;
      Row row(shape.k, shape.parityUnits, shape.len, static_cast<uint32_t>(lost));
      for (size_t u = 0; u < units; ++u) {
        if (lost >> u & 1) std::memset(row.units[u], 0xEE, shape.len);
      }
      ASSERT_TRUE(RecoverData(shape.k, shape.parityUnits, shape.len, row.units.data(), lost))
          << "k " << shape.k << " lost " << lost;
      for (size_t j = 0; j < shape.k; ++j) {
        EXPECT_EQ(std::memcmp(row.units[j], row.original[j].data(), shape.len), 0)
            << "k " << shape.k << " parity " << shape.parityUnits << " lost " << lost
            << " data unit " << j;
      }
    }
  }
}

TEST(ParityCodecTest, OneLossMoreThanParityIsRefused) {
  Row five(3, 1, 64, 1);
  EXPECT_FALSE(RecoverData(3, 1, 64, five.units.data(), 0x3));
  EXPECT_FALSE(RecoverData(3, 1, 64, five.units.data(), 0x9));  // data 0 and P
  Row six(4, 2, 64, 2);
  EXPECT_FALSE(RecoverData(4, 2, 64, six.units.data(), 0x7));
  EXPECT_FALSE(RecoverData(4, 2, 64, six.units.data(), 0x31));  // data 0, P and Q
  // Nothing of the data lost: nothing to do, whatever parity lost.
  EXPECT_TRUE(RecoverData(4, 2, 64, six.units.data(), 0x30));
}

TEST(ParityCodecTest, LengthsRoundUpToTheLibrarysUnit) {
  EXPECT_EQ(ParityLength(0), 0u);
  EXPECT_EQ(ParityLength(1), 32u);
  EXPECT_EQ(ParityLength(32), 32u);
  EXPECT_EQ(ParityLength(65535), 65536u);
}

}  // namespace
}  // namespace tapeengine
