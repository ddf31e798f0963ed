// Many threads on one handle: writers and readers of their own streams at once, and threads
// that share one stream, on a striped and on a compressed mirrored device.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tapeengine/core/engine_testing.h"

namespace tapeengine {
namespace {

using namespace testing;

// Runs sets of jthreads against one engine and compares what is read back with what was written.
// Each test opens a library in its own TempDir, writes a session, ends it and reads it back on the
// same handle or on new ones. Worker threads sit in inner scopes because a jthread joins when its
// vector is destroyed, so a write session ends only after its writers have finished. Failures
// inside threads are mostly counted in an atomic, since an ASSERT there would leave just the
// lambda, not the test.
constexpr int kThreads = 8;
constexpr uint32_t kBlocks = 40;

struct ThreadCase {
  const char* name;
  uint8_t level;
  bool compression;
};

// Each case moves 8 streams of 40 blocks, 320 in all, one thread to a stream, so the blocks of a
// stream keep their order while the streams interleave freely.
TEST(ThreadsTest, EightThreadsOnOneHandleWriteAndReadTheirStreams) {
  const ThreadCase cases[] = {{"striped", 0, false}, {"mirrored, compressed", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EngineConfig config = SmallLibrary(dir.path(), c.level, {1, 2});
    config.settings.compressionDefault = c.compression;
    auto engine = OpenEngine(config);
    auto h = Connect(engine.get(), OXL_ACCESS_VERIFY, OXL_CONNECT_WRITE);
    int32_t session = 0;
    uint16_t first = 0;
    ASSERT_EQ(h->GotoNewSession(&session).code(), OXL_OK);
    ASSERT_EQ(h->StartSession(1, kThreads, &first).code(), OXL_OK);
    std::atomic<int> failures{0};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        // The loop variable t is captured by value, since it changes while the threads run; the
        // rest outlives them and is taken by reference.
        threads.emplace_back([&, t] {
          for (uint32_t b = 0; b < kBlocks; ++b) {
            if (WritePattern(*h, 1, static_cast<uint16_t>(t), b) != OXL_OK) ++failures;
          }
        });
      }
    }
    ASSERT_EQ(failures, 0);
    ASSERT_EQ(h->EndSession().code(), OXL_OK);
    // Dropping the tape and connecting again for reading makes the readers start from the recorded
    // session rather than from the state of the write.
    ASSERT_EQ(h->DisconnectTape().code(), OXL_OK);
    ASSERT_EQ(h->EnumTape().code(), OXL_OK);
    ASSERT_EQ(h->ConnectToTape(OXL_CONNECT_READ, nullptr, nullptr).code(), OXL_OK);
    ASSERT_EQ(h->GotoSession(1).code(), OXL_OK);
    uint16_t table[kThreads];
    for (int t = 0; t < kThreads; ++t) table[t] = static_cast<uint16_t>(t);
    uint16_t total = 0;
    ASSERT_EQ(h->StartReadSession(1, 1, kThreads, table, &total).code(), OXL_OK);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (uint32_t b = 0; b < kBlocks; ++b) {
            if (ReadPattern(*h, 1, static_cast<uint16_t>(t), b) != OXL_OK) ++failures;
          }
          // One read past the 40 blocks must report the end, which catches surplus blocks in the
          // stream.
          if (ReadPattern(*h, 1, static_cast<uint16_t>(t), 0) != OXL_E_END_OF_STREAM) {
            ++failures;
          }
        });
      }
    }
    EXPECT_EQ(failures, 0);
    // With the handle still connected, each pool buffer must be free again, so neither the write
    // nor the read path kept one.
    EXPECT_EQ(engine->pool().FreeCount(), engine->pool().count());
  }
}

TEST(ThreadsTest, ThreadsSharingOneStreamGetEveryBlockOnce) {
  TempDir dir;
  auto engine = OpenEngine(SmallLibrary(dir.path(), 0, {1, 2}));
  auto h = Connect(engine.get(), OXL_ACCESS_VERIFY, OXL_CONNECT_WRITE);
  int32_t session = 0;
  uint16_t first = 0;
  ASSERT_EQ(h->GotoNewSession(&session).code(), OXL_OK);
  ASSERT_EQ(h->StartSession(1, 1, &first).code(), OXL_OK);
  // Each block carries its own number at its start, so the order of arrival does not matter.
  std::atomic<uint32_t> next{0};
  const uint32_t kTotal = kThreads * kBlocks;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // fetch_add hands each number to one thread. The 8 threads stop on 320 to 327, so nothing
        // above 319 is written.
        for (uint32_t n; (n = next.fetch_add(1)) < kTotal;) {
          void* buf = nullptr;
          // A failed call skips its number for good; the loss shows later as a count of 0 in seen.
          if (!h->GetFreeBuffer(&buf).ok()) continue;
          std::memset(buf, 0, OXL_BLOCK_SIZE);
          std::memcpy(buf, &n, sizeof n);
          EXPECT_EQ(h->WriteBlock(buf, 0).code(), OXL_OK);
        }
      });
    }
  }
  ASSERT_EQ(h->EndSession().code(), OXL_OK);
  ASSERT_EQ(h->DisconnectTape().code(), OXL_OK);
  ASSERT_EQ(h->EnumTape().code(), OXL_OK);
  ASSERT_EQ(h->ConnectToTape(OXL_CONNECT_READ, nullptr, nullptr).code(), OXL_OK);
  ASSERT_EQ(h->GotoSession(1).code(), OXL_OK);
  uint16_t table = 0, total = 0;
  ASSERT_EQ(h->StartReadSession(1, 1, 1, &table, &total).code(), OXL_OK);
  // Sized once and never grown, because atomics cannot be moved; the counters start at zero.
  std::vector<std::atomic<int>> seen(kTotal);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (;;) {
          void* buf = nullptr;
          uint32_t len = 0;
          Status s = h->ReadBlock(&buf, &len, 0);
          // Each of the 8 readers leaves through this branch, so the end of the stream must be
          // reported to all of them, not just to the first.
          if (!s.ok()) {
            EXPECT_EQ(s.code(), OXL_E_END_OF_STREAM);
            return;
          }
          uint32_t n;
          std::memcpy(&n, buf, sizeof n);
          // The bound keeps a damaged number from indexing outside the vector.
          if (n < kTotal) ++seen[n];
          EXPECT_EQ(h->ReleaseBuffer(buf).code(), OXL_OK);
        }
      });
    }
  }
  // A count of 0 means a lost block, 2 a block delivered twice.
  for (uint32_t n = 0; n < kTotal; ++n) EXPECT_EQ(seen[n], 1) << "block " << n;
}

TEST(ThreadsTest, HandlesOnTwoDevicesAndTwoReadersOfOneGroupWorkAtOnce) {
  TempDir dir;
  EngineConfig config = SmallLibrary(dir.path(), 0, {1, 2});
  // The second device uses drives 3 and 4, so the two writers share the engine but no drive.
  config.raids.push_back({1, 1, 64, {3, 4}});
  auto engine = OpenEngine(config);
  constexpr int kStreams = 4;
  std::atomic<int> failures{0};
  // One writing handle per RAID device, each with a thread per stream.
  {
    std::vector<std::jthread> devices;
    for (const char* group : {"RGROUP0", "RGROUP1"}) {
      devices.emplace_back([&, group] {
        auto h = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE, group);
        int32_t session = 0;
        uint16_t first = 0;
        if (!h->GotoNewSession(&session).ok() || !h->StartSession(1, kStreams, &first).ok()) {
          ++failures;
          // Leaves this device's thread only; the ASSERT after the join stops the test.
          return;
        }
        {
          std::vector<std::jthread> threads;
          for (int t = 0; t < kStreams; ++t) {
            threads.emplace_back([&, t] {
              for (uint32_t b = 0; b < kBlocks; ++b) {
                if (WritePattern(*h, 1, static_cast<uint16_t>(t), b) != OXL_OK) ++failures;
              }
            });
          }
        }
        if (!h->EndSession().ok() || !engine->CloseHandle(h->id()).ok()) ++failures;
      });
    }
  }
  ASSERT_EQ(failures, 0);
  // Two reading handles of the same group, each reading every stream on its own threads.
  {
    std::vector<std::jthread> readers;
    for (int r = 0; r < 2; ++r) {
      readers.emplace_back([&] {
        auto h = Connect(engine.get(), OXL_ACCESS_READ, OXL_CONNECT_READ, "RGROUP1");
        uint16_t table[kStreams] = {0, 1, 2, 3};
        uint16_t total = 0;
        if (!h->GotoSession(1).ok() || !h->StartReadSession(1, 1, kStreams, table, &total).ok()) {
          ++failures;
          return;
        }
        // Declared after h and table, so it is destroyed first: the threads are joined while both
        // still exist.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kStreams; ++t) {
          threads.emplace_back([&, t] {
            for (uint32_t b = 0; b < kBlocks; ++b) {
              if (ReadPattern(*h, 1, static_cast<uint16_t>(t), b) != OXL_OK) ++failures;
            }
          });
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tapeengine
