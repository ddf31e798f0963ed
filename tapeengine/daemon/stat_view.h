// `tapeengine stat`: each tape drive's rates between two readings of the daemon's counters
// object, and their lines as text (like iostat) or as JSON lines. Plain functions; reading
// the object only maps it read-only, so the daemon's block path never waits for a reader.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tapeengine/daemon/counters.h"

namespace tapeengine {

// One reading of the drive records of a counters object.
struct StatReading {
  uint64_t refreshNanos = 0;  // when the daemon published them (CLOCK_MONOTONIC)
  std::vector<CounterDriveStats> drives;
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

// The drives of `after`, each against its record in `before` (a drive not in `before`, or a
// counter that went back, counts from 0). `seconds` must be above 0.
std::vector<DriveRates> RatesBetween(const StatReading& before, const StatReading& after,
                                     double seconds);

// The header line and one line per drive, for a terminal.
std::string FormatStatText(const std::vector<DriveRates>& rates);
// One JSON object per drive and line; `unixTime` is when the interval ended.
std::string FormatStatJson(const std::vector<DriveRates>& rates, double unixTime, double seconds);

// The counters object of daemon `pid`, mapped read-only; null when it publishes none.
// UnmapCounters gives it back.
const CounterData* MapCountersOf(pid_t pid);
void UnmapCounters(const CounterData* data);
// Reads the drive records now; false when the object is no longer `pid`'s running daemon's.
bool ReadStats(const CounterData* data, pid_t pid, StatReading* out);

}  // namespace tapeengine
