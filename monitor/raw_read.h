// The raw read throughput test (-k): reads a disk, or a file, sequentially from its start
// without the page cache, with a fixed number of reads in flight, and reports kilobytes,
// seconds and megabytes per minute. One thread; main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/raw_read_queue.h"

struct RawReadSettings {
  uint32_t chunkBytes = 0;  // bytes per read
  uint32_t maxIO = 0;       // reads in flight, 1 to kMaxRawReadsInFlight
  uint64_t totalBytes = 0;  // no new read starts once this many bytes were read
};

inline constexpr uint32_t kMaxRawReadsInFlight = 65535;
inline constexpr int32_t kMaxRawChunkKB = 1048576;  // 1 GiB reads

// The path of a device name: the name itself when it holds a '/', else /dev/<name>.
std::string RawDevicePath(const char* drive);

// Runs the test on `drive` through `queue` (fresh, not yet opened): the failure lines, the
// progress line and the report on standard output. Settings must be in range.
void RunRawRead(const char* drive, const RawReadSettings& settings, platform::RawReadQueue& queue);

// The test as morvane runs it: settings from testConfig (rawChunkKB, rawMaxIO,
// rawTotalBytes; rawThreads has no use for a single-thread reader), io_uring reads. A
// setting out of range prints one line saying so and nothing is read.
void RawReadTest(const char* drive);
