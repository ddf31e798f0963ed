// Drives that stream at a rate: when each access is through (reads stream ahead and pass over
// what nobody reads, the buffer keeps what was passed, far jumps reposition, writes queue), and
// files and an engine that take at least the time their drives' rate gives. Only lower bounds of
// time are checked: a slow machine makes them longer, never shorter.
#include "tapeengine/core/paced_storage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tapeengine/core/engine_testing.h"

namespace tapeengine {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A drive of 1 GB/s (a byte a nanosecond): when each access's data is through.
TEST(DriveTimelineTest, ReadsStreamAheadAndWritesTakeTheirTime) {
  constexpr uint64_t kB = DriveTimeline::kBufferBytes;
  constexpr int64_t kBuf = static_cast<int64_t>(kB);
  struct Step {
    const char* name;
    bool write;
    int64_t now;
    uint64_t offset;
    uint64_t bytes;
    int64_t through;
  };
  // One drive's accesses in order; each step finds the drive as the ones before left it.
  const Step kSteps[] = {
      {"the first read positions the tape there", false, 0, 0, 100, 100},
      {"the next record streams on", false, 100, 100, 100, 200},
      {"a record after one nobody reads waits for that one to pass", false, 150, 300, 50, 350},
      {"a record the drive streamed past is there at once", false, 1000, 350, 50, 400},
      {"a record passed already is in the buffer", false, 1000, 160, 40, 200},
      {"the drive streamed on meanwhile", false, 1000, 900, 100, 1000},
      {"a record more than the buffer ahead repositions the tape", false, 2000, 1000 + 2 * kB, 10,
       2010},
      {"a drive whose buffer filled stopped there", false, 2000 + 3 * kBuf, 1010 + 2 * kB + kB, 10,
       2000 + 3 * kBuf + 10},
      {"a record behind the buffer repositions the tape", false, 3 * kBuf, 0, 10, 3 * kBuf + 10},
      {"a write takes every byte", true, 4 * kBuf, 5000, 64, 4 * kBuf + 64},
      {"the next write comes after it", true, 4 * kBuf, 5064, 64, 4 * kBuf + 128},
      {"a read after writes repositions when they are through", false, 4 * kBuf, 5000, 64,
       4 * kBuf + 192},
  };
  DriveTimeline drive(1'000'000'000);
  for (const Step& s : kSteps) {
    const int64_t through =
        s.write ? drive.Write(s.now, s.offset, s.bytes) : drive.Read(s.now, s.offset, s.bytes);
    EXPECT_EQ(through, s.through) << s.name;
  }
}

// One file of a storage whose drives stream at 10 MB/s, paced from the start.
class PacedStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paced_.Start();
    ASSERT_TRUE(paced_.Open(dir_.path() + "/drive", Storage::OpenMode::kCreate, &file).ok());
  }

  TempDir dir_;
  PacedStorage paced_{PosixStorage(), 10'000'000};
  std::unique_ptr<StorageFile> file;
};

// A file of a paced storage: 1 MiB written and read back at 10 MB/s takes at least 0.1 s each
// way, and the bytes are those written.
TEST_F(PacedStorageTest, AFileTakesTheTimeOfItsDrivesRate) {
  constexpr size_t kPiece = 256 << 10;
  std::vector<uint8_t> data(4 * kPiece);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 4099);

  const double leastSeconds = static_cast<double>(data.size()) / 10e6;
  Clock::time_point start = Clock::now();
  for (size_t at = 0; at < data.size(); at += kPiece) {
    ASSERT_TRUE(file->WriteAt(at, data.data() + at, kPiece).ok());
  }
  EXPECT_GE(SecondsSince(start), leastSeconds) << "written faster than the drive streams";

  std::vector<uint8_t> back(data.size());
  start = Clock::now();
  for (size_t at = 0; at < back.size(); at += kPiece / 4) {
    ASSERT_TRUE(file->ReadAt(at, back.data() + at, kPiece / 4).ok());
  }
  EXPECT_GE(SecondsSince(start), leastSeconds) << "read faster than the drive streams";
  EXPECT_EQ(std::memcmp(back.data(), data.data(), data.size()), 0);
}

// Threads that share one drive share its time line: two writers of 512 KiB each on one file at
// 10 MB/s take as long as one writer of 1 MiB.
TEST_F(PacedStorageTest, WritersOfOneDriveTakeTurnsOnItsTimeLine) {
  constexpr size_t kPiece = 128 << 10;
  std::vector<uint8_t> data(kPiece, 0x5A);
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> writers;
  for (uint64_t w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (uint64_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(file->WriteAt((w * 4 + i) * kPiece, data.data(), kPiece).ok());
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_GE(SecondsSince(start), 8.0 * kPiece / 10e6);
}

// An engine whose drives stream at 20 MB/s: a session of 4 MiB on a RAID 0 of two drives puts
// 2 MiB on each, which takes at least 0.1 s, and reads back whole.
TEST(PacedEngineTest, AnEnginesDrivesStreamAtTheSettingsRate) {
  TempDir dir;
  EngineConfig config = SmallLibrary(dir.path(), 0, {1, 2});
  config.settings.driveBytesPerSecond = 20'000'000;
  auto engine = OpenEngine(std::move(config));
  ASSERT_NE(engine, nullptr);
  auto h = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
  constexpr uint32_t kBlocks = 64;
  int32_t session = 0;
  uint16_t first = 0;
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(h->GotoNewSession(&session).code(), OXL_OK);
  ASSERT_EQ(h->StartSession(static_cast<uint16_t>(session), 1, &first).code(), OXL_OK);
  for (uint32_t b = 0; b < kBlocks; ++b) {
    ASSERT_EQ(WritePattern(*h, static_cast<uint32_t>(session), 0, b), OXL_OK);
  }
  ASSERT_EQ(h->EndSession().code(), OXL_OK);
  EXPECT_GE(SecondsSince(start), kBlocks / 2.0 * OXL_BLOCK_SIZE / 20e6);

  ASSERT_EQ(h->GotoSession(static_cast<uint16_t>(session)).code(), OXL_OK);
  uint16_t streams[] = {0};
  uint16_t total = 0;
  ASSERT_EQ(h->StartReadSession(static_cast<uint16_t>(session), 1, 1, streams, &total).code(),
            OXL_OK);
  for (uint32_t b = 0; b < kBlocks; ++b) {
    ASSERT_EQ(ReadPattern(*h, static_cast<uint32_t>(session), 0, b), OXL_OK) << "block " << b;
  }
  EXPECT_EQ(ReadPattern(*h, static_cast<uint32_t>(session), 0, 0), OXL_E_END_OF_STREAM);
  EXPECT_EQ(h->EndSession().code(), OXL_OK);
}

}  // namespace
}  // namespace tapeengine
