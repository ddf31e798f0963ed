#include "monitor/raw_read.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/temp_dir.h"
#include "toolbase/run_config.h"

namespace {

constexpr uint32_t kKiB = 1024;

// A file of `bytes` bytes in the working directory (which is on a disk, so O_DIRECT works).
std::string MakeFile(const std::string& name, size_t bytes) {
  std::ofstream out(name, std::ios::binary);
  std::string block(64 * kKiB, 'r');
  for (size_t left = bytes; left > 0;) {
    const size_t n = left < block.size() ? left : block.size();
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  return "./" + name;
}

std::string ReadWith(const char* drive, const RawReadSettings& settings,
                     platform::RawReadQueue& queue) {
  testing::internal::CaptureStdout();
  RunRawRead(drive, settings, queue);
  return testing::internal::GetCapturedStdout();
}

std::string ReadWith(const char* drive, const RawReadSettings& settings) {
  std::unique_ptr<platform::RawReadQueue> queue = platform::MakeIoUringReadQueue();
  return ReadWith(drive, settings, *queue);
}

// The report of a run that took under a second (every run of these tests).
std::string Report(uint64_t bytes) {
  char text[200];
  std::snprintf(text, sizeof text,
                "Total Kbytes Read  : %llu\nTotal Time Taken   : 0 Secs\n"
                "Throughput         : %3.3f Mbytes/Minute\n",
                static_cast<unsigned long long>(bytes / 1024), bytes * 60.0 / 1048576.0);
  return text;
}

// The text after the last progress line.
std::string AfterProgress(const std::string& out) {
  size_t cr = out.rfind('\r');
  return cr == std::string::npos ? out : out.substr(cr + 1);
}

std::string LastProgress(const std::string& out) {
  size_t cr = out.rfind('\r');
  if (cr == std::string::npos) return "";
  size_t before = out.rfind('\r', cr - 1);
  return out.substr(before == std::string::npos ? 0 : before + 1, cr + 1 - (before + 1));
}

TEST(RawRead, ReadsAFileOfKnownSizeToItsEnd) {
  TempWorkingDir dir;
  // Five whole chunks and a short tail: the tail is read short, the reads past the end find
  // nothing and are retired one by one.
  const size_t size = 5 * 64 * kKiB + 4096;
  std::string file = MakeFile("data", size);
  std::string out = ReadWith(file.c_str(), {64 * kKiB, 4, 2097152000});
  EXPECT_EQ(AfterProgress(out), Report(size));
  EXPECT_EQ(LastProgress(out), std::to_string(size) + " Bytes read...\r");
  EXPECT_EQ(out.substr(0, out.find("Total Kbytes")).find('\n'), std::string::npos)
      << "progress lines end with \\r only";
  EXPECT_EQ(Report(size),
            "Total Kbytes Read  : 324\nTotal Time Taken   : 0 Secs\n"
            "Throughput         : 18.984 Mbytes/Minute\n");
}

TEST(RawRead, ReadsInFlightAtTheSizeStillCount) {
  TempWorkingDir dir;
  std::string file = MakeFile("data", 2 * 1024 * kKiB);
  // 128 KiB wanted with four reads of 64 KiB in flight: the first completion is read again,
  // the rest retire, so five reads count.
  std::string out = ReadWith(file.c_str(), {64 * kKiB, 4, 128 * kKiB});
  EXPECT_EQ(AfterProgress(out), Report(5 * 64 * kKiB));
}

TEST(RawRead, OpenFailuresNameTheDeviceAndTheErrorNumber) {
  TempWorkingDir dir;
  struct Case {
    const char* drive;
    std::string want;
  } cases[] = {
      {"./missing", "Cannot open drive [./missing], 2"},
      {"no-such-disk", "Cannot open drive [no-such-disk], 2"},  // /dev/no-such-disk
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReadWith(c.drive, {64 * kKiB, 4, 1 << 20}), c.want) << c.drive;
}

TEST(RawRead, DevicePathIsTheNameWithASlashElseUnderDev) {
  EXPECT_EQ(RawDevicePath("sdb"), "/dev/sdb");
  EXPECT_EQ(RawDevicePath("disk/by-id/x"), "disk/by-id/x");
  EXPECT_EQ(RawDevicePath("/tmp/f"), "/tmp/f");
}

TEST(RawRead, AChunkTheDeviceCannotReadUnbufferedEndsSilently) {
  TempWorkingDir dir;
  std::string file = MakeFile("data", 1024 * kKiB);
  // 1000 bytes is a multiple of no logical block size: the kernel refuses the reads.
  EXPECT_EQ(ReadWith(file.c_str(), {1000, 4, 1 << 20}), "");
}

// Fault injection by wrapping: the io_uring queue with chosen calls failing.
class FaultyQueue : public platform::RawReadQueue {
 public:
  platform::Status Open(const std::string& path) override { return real_->Open(path); }
  platform::Status CreateRing(uint32_t slots) override {
    if (ring_errno != 0) return platform::PosixError("create io_uring", ring_errno);
    return real_->CreateRing(slots);
  }
  platform::Status AllocateBuffers(uint32_t slots, size_t chunk_bytes) override {
    if (alloc_errno != 0) return platform::PosixError("allocate", alloc_errno);
    return real_->AllocateBuffers(slots, chunk_bytes);
  }
  void Queue(uint32_t slot, uint64_t offset) override { real_->Queue(slot, offset); }
  int Submit() override { return real_->Submit(); }
  int Reap(platform::RawCompletion* out, int max) override {
    if (++reaps == fail_reap) return -EBADF;
    int n = real_->Reap(out, max);
    for (int i = 0; i < n; ++i) {
      if (failed_reads > 0 && out[i].result > 0) {
        out[i].result = -EIO;
        --failed_reads;
      }
    }
    return n;
  }

  int ring_errno = 0;
  int alloc_errno = 0;
  int fail_reap = 0;     // this Reap call (1 = first) fails
  int failed_reads = 0;  // this many reads complete with EIO
  int reaps = 0;

 private:
  std::unique_ptr<platform::RawReadQueue> real_ = platform::MakeIoUringReadQueue();
};

TEST(RawRead, SetUpAndWaitFailuresPrintTheirLines) {
  TempWorkingDir dir;
  std::string file = MakeFile("data", 1024 * kKiB);
  {
    FaultyQueue q;
    q.ring_errno = ENOMEM;
    EXPECT_EQ(ReadWith(file.c_str(), {64 * kKiB, 4, 1 << 20}, q),
              "Can't create IO completion port, error 12\n");
  }
  {
    FaultyQueue q;
    q.alloc_errno = ENOMEM;
    EXPECT_EQ(ReadWith(file.c_str(), {64 * kKiB, 4, 1 << 20}, q), "Error Allocating memory, 12");
  }
  {
    FaultyQueue q;
    q.fail_reap = 2;
    std::string out = ReadWith(file.c_str(), {64 * kKiB, 4, 1 << 20}, q);
    EXPECT_EQ(AfterProgress(out), "GetQueuedCompletionStatus failed 9\n");
  }
}

TEST(RawRead, AFailedReadIsRetiredAndNotCounted) {
  TempWorkingDir dir;
  std::string file = MakeFile("data", 1024 * kKiB);
  FaultyQueue q;
  q.failed_reads = 2;
  // 1 MiB in 64 KiB reads, two of which fail: their slots read no more, the rest go on to
  // the end of the file, and what they read is all the report counts.
  std::string out = ReadWith(file.c_str(), {64 * kKiB, 4, 2097152000}, q);
  EXPECT_EQ(AfterProgress(out), Report(1024 * kKiB - 2 * 64 * kKiB));
}

// A queue that reads nothing and records where each read was asked for.
class RecordingQueue : public platform::RawReadQueue {
 public:
  platform::Status Open(const std::string&) override { return {}; }
  platform::Status CreateRing(uint32_t) override { return {}; }
  platform::Status AllocateBuffers(uint32_t, size_t bytes) override {
    chunk = bytes;
    return {};
  }
  void Queue(uint32_t slot, uint64_t offset) override {
    offsets.push_back(offset);
    queued.push_back(slot);
  }
  int Submit() override { return 0; }
  int Reap(platform::RawCompletion* out, int max) override {
    int n = 0;
    while (n < max && !queued.empty()) {
      out[n++] = {queued.front(), static_cast<int32_t>(chunk)};
      queued.erase(queued.begin());
    }
    return n;
  }
  size_t chunk = 0;
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> queued;
};

TEST(RawRead, OffsetsGoPastFourGiB) {
  RecordingQueue q;
  // 1 GiB reads, four in flight, just under 2 GiB wanted: the first completion reads again
  // at 4 GiB, not at 0.
  ReadWith("x", {1u << 30, 4, (2ull << 30) - 1}, q);
  EXPECT_EQ(q.offsets, (std::vector<uint64_t>{0, 1ull << 30, 2ull << 30, 3ull << 30, 4ull << 30}));
}

TEST(RawRead, SettingsOutOfRangePrintOneLineAndReadNothing) {
  struct Case {
    int32_t chunkKB, maxIO;
    const char* want;
  } cases[] = {
      {0, 20, "Read chunk size of 0 KB cannot be used; use -kc1 to -kc1048576\n"},
      {-4, 20, "Read chunk size of -4 KB cannot be used; use -kc1 to -kc1048576\n"},
      {64, 0, "0 reads in flight cannot be kept; use -ki1 to -ki65535\n"},
      {64, 65536, "65536 reads in flight cannot be kept; use -ki1 to -ki65535\n"},
  };
  for (const Case& c : cases) {
    ResetTestConfig();
    testConfig.rawChunkKB = c.chunkKB;
    testConfig.rawMaxIO = c.maxIO;
    testing::internal::CaptureStdout();
    RawReadTest("/nonexistent/device");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want) << c.chunkKB << " " << c.maxIO;
  }
  ResetTestConfig();
}

}  // namespace
