// The blocks of the fault simulation's writers: each begins with a tag that names its run,
// session, stream and number, and goes on with bytes that compress well, not at all, or to a
// length of their own, so parity covers payloads of many lengths.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tapeengine/core/fault_simulation_model.h"

namespace tapeengine::testing {
namespace {

void FillNoise(uint8_t* p, size_t size, uint64_t x) {
  x |= 1;
  for (size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(p + i, &x, std::min<size_t>(8, size - i));
  }
}

}  // namespace

uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  return x ^ (x >> 33);
}

void MakeBlock(uint8_t* out, uint32_t seed, uint32_t serial, uint16_t stream, uint32_t block,
               BlockRecipe recipe) {
  constexpr size_t kTag = sizeof(BlockTag);
  const uint64_t x =
      Mix(uint64_t{seed} << 32 ^ serial) ^ Mix(uint64_t{stream} << 32 ^ block) ^ Mix(recipe.param);
  switch (recipe.kind) {
    case BlockKind::kNoise:
      FillNoise(out + kTag, OXL_BLOCK_SIZE - kTag, x);
      break;
    case BlockKind::kText:
      std::memset(out, 0, OXL_BLOCK_SIZE);
      for (size_t at = kTag, line = 0; at + 80 < OXL_BLOCK_SIZE;
           at += 700 + (x >> line % 50) % 300) {
        std::snprintf(reinterpret_cast<char*>(out + at), 80,
                      "serial %u stream %u block %u line %zu", serial, stream, block, line++);
      }
      break;
    case BlockKind::kHeadThenFill: {
      const size_t head = recipe.param % (OXL_BLOCK_SIZE - kTag);
      FillNoise(out + kTag, head, x);
      std::memset(out + kTag + head, static_cast<int>(recipe.param >> 24),
                  OXL_BLOCK_SIZE - kTag - head);
      break;
    }
  }
  BlockTag tag{};
  std::memcpy(tag.magic, "SIMBLOCK", sizeof tag.magic);
  tag.seed = seed;
  tag.serial = serial;
  tag.block = block;
  tag.stream = stream;
  tag.kind = static_cast<uint16_t>(recipe.kind);
  tag.param = recipe.param;
  std::memcpy(out, &tag, sizeof tag);
}

bool ReadTag(const uint8_t* block, uint32_t length, uint32_t seed, BlockTag* tag) {
  if (length < sizeof(BlockTag)) return false;
  std::memcpy(tag, block, sizeof *tag);
  return std::memcmp(tag->magic, "SIMBLOCK", sizeof tag->magic) == 0 && tag->seed == seed;
}

}  // namespace tapeengine::testing
