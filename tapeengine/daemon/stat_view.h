// `tapeengine stat`: each tape drive's rates and each RAID device's between two readings of
// the daemon's counters object, and their lines as text (like iostat) or as JSON lines. Plain
// functions; reading the object only maps it read-only, so the daemon's block path never
// waits for a reader.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tapeengine/daemon/counters.h"

namespace tapeengine {

// One reading of the drive and RAID records of a counters object.
struct StatReading {
  uint64_t refreshNanos = 0;  // when the daemon published them (CLOCK_MONOTONIC)
  std::vector<CounterDriveStats> drives;
  std::vector<CounterRaidStats> raids;
};

// What one drive did between two readings `seconds` apart.
struct DriveRates {
  uint32_t device = 0;
  uint64_t bytesWritten = 0, bytesRead = 0;  // in the interval
  double writeMBps = 0, readMBps = 0;        // MB of 1048576 bytes per second
  double writeBlocksPerSec = 0, readBlocksPerSec = 0;
  uint32_t queue = 0;   // blocks being written at the second reading
  double waitMs = 0;    // mean time of a block write in the interval
  bool failed = false;  // at the second reading
};

// What one RAID device did between two readings: the data its sessions took and gave, each
// block once whatever its level keeps of it (iostat's line of a software RAID device), and
// its member drives together.
struct RaidRates {
  uint32_t number = 0;
  uint32_t level = 0;
  std::vector<uint32_t> drives;  // its members among the drives
  double writeMBps = 0, readMBps = 0;
  double writeBlocksPerSec = 0, readBlocksPerSec = 0;
  uint64_t bytesWritten = 0, bytesRead = 0;
  double drivesWriteMBps = 0, drivesReadMBps = 0;  // the sum of its members' lines
  uint32_t queue = 0;                              // its members' blocks being written
  double waitMs = 0;    // mean time of its members' block writes in the interval
  uint32_t failed = 0;  // members that have failed at the second reading
  uint8_t state = 0;    // kRaidHealthy and on, at the second reading
};

// "healthy", "degraded", "rebuilding" or "failed".
const char* RaidStateText(uint8_t state);

struct StatRates {
  std::vector<DriveRates> drives;
  std::vector<RaidRates> raids;
};

// The drives and RAID devices of `after`, each against its record in `before` (one not in
// `before`, or a counter that went back, counts from 0). `seconds` must be above 0.
StatRates RatesBetween(const StatReading& before, const StatReading& after, double seconds);

// For a terminal: the interval's end in local time on a line of its own, then the header line
// and one line per drive, then the header line and one line per RAID device.
std::string FormatStatText(const StatRates& rates, double unixTime);
// One JSON object per line: a line per drive ("drive"), then one per RAID device ("raid");
// `unixTime` is when the interval ended.
std::string FormatStatJson(const StatRates& rates, double unixTime, double seconds);

// The counters object of daemon `pid`, mapped read-only; null when it publishes none.
// UnmapCounters gives it back.
const CounterData* MapCountersOf(pid_t pid);
void UnmapCounters(const CounterData* data);
// Reads the drive records now; false when the object is no longer `pid`'s running daemon's.
bool ReadStats(const CounterData* data, pid_t pid, StatReading* out);

}  // namespace tapeengine
