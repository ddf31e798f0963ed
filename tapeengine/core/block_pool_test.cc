// The block pool's slices: each lease has buffers of its own in memory of its own, made anew
// for every lease, so what one holder wrote never reaches another and what a former holder
// keeps mapped is not what the next one is handed; a slice whose blocks are still on their
// way to a cartridge is not leased again until they are back.
#include "tapeengine/core/block_pool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <set>

namespace tapeengine {
namespace {

TEST(BlockPoolTest, ASliceHandsOutItsOwnBuffersOnly) {
  std::unique_ptr<BlockPool> pool;
  ASSERT_TRUE(BlockPool::Create(3, 4, 2, &pool).ok());
  uint32_t a = 0, b = 0;
  ASSERT_TRUE(pool->Lease(&a).ok());
  ASSERT_TRUE(pool->Lease(&b).ok());
  EXPECT_NE(a, b);
  std::set<uint32_t> got;
  for (int i = 0; i < 4; ++i) {
    const uint32_t index = pool->Acquire(a, 7);
    ASSERT_NE(index, BlockPool::kNone);
    EXPECT_EQ(pool->SliceOf(index), a);
    got.insert(index);
  }
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(pool->Acquire(a, 7), BlockPool::kNone) << "a slice lends no buffer of another";
  EXPECT_EQ(pool->FreeCount(a), 0u);
  EXPECT_EQ(pool->FreeCount(b), 4u);
  // Another owner cannot give back or write what it was not handed.
  EXPECT_FALSE(pool->Release(*got.begin(), 8));
  EXPECT_FALSE(pool->Transfer(*got.begin(), 8, BlockPool::kPinned));
  for (uint32_t index : got) EXPECT_TRUE(pool->Release(index, 7));
  EXPECT_EQ(pool->FreeCount(), pool->count());
}

// What a holder's client maps is the slice's memfd: another slice's blocks are not in it, and
// after the lease ends the next holder gets memory the former one's mapping does not see.
TEST(BlockPoolTest, EveryLeaseHasMemoryOfItsOwn) {
  std::unique_ptr<BlockPool> pool;
  ASSERT_TRUE(BlockPool::Create(2, 2, 1, &pool).ok());
  const size_t bytes = 2 * BlockPool::kBufferSize;
  uint32_t first = 0;
  ASSERT_TRUE(pool->Lease(&first).ok());
  void* former =
      ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, pool->SliceFd(first), 0);
  ASSERT_NE(former, MAP_FAILED);
  const uint32_t index = pool->Acquire(first, 1);
  std::memset(pool->Data(index), 'a', BlockPool::kBufferSize);
  EXPECT_EQ(static_cast<uint8_t*>(former)[(index - pool->FirstOf(first)) * BlockPool::kBufferSize],
            'a')
      << "the client's mapping is the engine's buffer";
  ASSERT_TRUE(pool->Release(index, 1));
  pool->EndLease(first);

  uint32_t again = 0, other = 0;
  ASSERT_TRUE(pool->Lease(&again).ok());
  ASSERT_TRUE(pool->Lease(&other).ok());
  EXPECT_NE(again, other);
  for (uint32_t s : {again, other}) {
    const uint32_t i = pool->Acquire(s, 2);
    EXPECT_EQ(pool->Data(i)[0], 0) << "fresh memory on every lease";
    std::memset(pool->Data(i), 'b', BlockPool::kBufferSize);
  }
  // The former holder writes into what it kept mapped: no buffer of the pool changes.
  std::memset(former, 'x', bytes);
  for (uint32_t s : {again, other}) {
    for (uint32_t i = pool->FirstOf(s); i < pool->FirstOf(s) + pool->perSlice(); ++i) {
      EXPECT_NE(pool->Data(i)[0], 'x') << "buffer " << i;
    }
  }
  ::munmap(former, bytes);
}

TEST(BlockPoolTest, ASliceWithBlocksInFlightIsNotLeasedAgain) {
  std::unique_ptr<BlockPool> pool;
  ASSERT_TRUE(BlockPool::Create(1, 2, 2, &pool).ok());
  uint32_t slice = 0;
  ASSERT_TRUE(pool->Lease(&slice).ok());
  const uint32_t index = pool->Acquire(slice, 1);
  ASSERT_TRUE(pool->Transfer(index, 1, BlockPool::kPinned));
  pool->Pin(index);
  std::memset(pool->Data(index), 'w', BlockPool::kBufferSize);
  EXPECT_EQ(pool->PinnedCount(slice), 1u);
  pool->EndLease(slice);
  uint32_t next = 0;
  EXPECT_EQ(pool->Lease(&next).code(), OXL_E_TOO_MANY_HANDLES);
  // The block is still readable by its writer after the lease ended.
  EXPECT_EQ(pool->Data(index)[0], 'w');
  pool->Unpin(index);
  EXPECT_EQ(pool->PinnedCount(), 0u);
  ASSERT_TRUE(pool->Lease(&next).ok());
  EXPECT_EQ(next, slice);
}

}  // namespace
}  // namespace tapeengine
