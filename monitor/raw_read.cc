// The raw read test's loop: every slot's read in flight, each completion counted and its
// slot read again at the next offset until enough was read.
#include "monitor/raw_read.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "toolbase/run_config.h"

std::string RawDevicePath(const char* drive) {
  if (std::strchr(drive, '/') != nullptr) return drive;
  return std::string("/dev/") + drive;
}

void RunRawRead(const char* drive, const RawReadSettings& settings, platform::RawReadQueue& queue) {
  platform::Status s = queue.Open(RawDevicePath(drive));
  if (!s.ok()) {
    std::printf("Cannot open drive [%s], %d", drive, s.sys_errno());
    return;
  }
  s = queue.CreateRing(settings.maxIO);
  if (!s.ok()) {
    std::printf("Can't create IO completion port, error %d\n", s.sys_errno());
    return;
  }
  s = queue.AllocateBuffers(settings.maxIO, settings.chunkBytes);
  if (!s.ok()) {
    std::printf("Error Allocating memory, %d", s.sys_errno());
    return;
  }
  std::vector<platform::RawCompletion> done(settings.maxIO);
  const uint64_t chunk = settings.chunkBytes;

  const uint64_t start = platform::MonotonicMillis();
  uint64_t next = 0;
  uint64_t total = 0;
  uint32_t outstanding = 0;
  for (uint32_t slot = 0; slot < settings.maxIO; ++slot) {
    queue.Queue(slot, next);
    next += chunk;
    ++outstanding;
  }
  // Refused outright (for one, a chunk size the device cannot read unbuffered): the test
  // ends without a word, as a read that cannot even start does.
  if (queue.Submit() < 0) return;
  while (outstanding > 0) {
    const int n = queue.Reap(done.data(), static_cast<int>(done.size()));
    if (n < 0) {
      std::printf("GetQueuedCompletionStatus failed %d\n", -n);
      return;
    }
    bool queued = false;
    for (int i = 0; i < n; ++i) {
      const platform::RawCompletion& c = done[static_cast<size_t>(i)];
      if (c.result == -EINVAL) return;  // refused: size or offset not aligned for the device
      if (c.result <= 0) {
        // Failed, or past the end of the data: the request is retired.
        --outstanding;
        continue;
      }
      total += static_cast<uint64_t>(c.result);
      std::printf("%ld Bytes read...\r", static_cast<long>(total));
      if (total >= settings.totalBytes) {
        --outstanding;
        continue;
      }
      queue.Queue(c.slot, next);
      next += chunk;
      queued = true;
    }
    if (queued && queue.Submit() < 0) return;
  }
  const uint64_t end = platform::MonotonicMillis();

  const uint64_t seconds = (end - start) / 1000;
  std::printf("Total Kbytes Read  : %" PRIu64 "\n", total / 1024);
  std::printf("Total Time Taken   : %ld Secs\n", static_cast<long>(seconds));
  // Under one second counts as one, so the figure stays finite and meaningful.
  const double divisor = static_cast<double>(seconds == 0 ? 1 : seconds) * 1048576.0;
  std::printf("Throughput         : %3.3f Mbytes/Minute\n",
              static_cast<double>(total) * 60.0 / divisor);
}

void RawReadTest(const char* drive) {
  const TestConfig& c = testConfig;
  if (c.rawChunkKB < 1 || c.rawChunkKB > kMaxRawChunkKB) {
    std::printf("Read chunk size of %d KB cannot be used; use -kc1 to -kc%d\n", c.rawChunkKB,
                kMaxRawChunkKB);
    return;
  }
  if (c.rawMaxIO < 1 || static_cast<uint32_t>(c.rawMaxIO) > kMaxRawReadsInFlight) {
    std::printf("%d reads in flight cannot be kept; use -ki1 to -ki%u\n", c.rawMaxIO,
                kMaxRawReadsInFlight);
    return;
  }
  RawReadSettings settings;
  settings.chunkBytes = static_cast<uint32_t>(c.rawChunkKB) * 1024u;
  settings.maxIO = static_cast<uint32_t>(c.rawMaxIO);
  // Compared as an unsigned 32-bit count.
  settings.totalBytes = static_cast<uint32_t>(c.rawTotalBytes);
  std::unique_ptr<platform::RawReadQueue> queue = platform::MakeIoUringReadQueue();
  RunRawRead(drive, settings, *queue);
}
