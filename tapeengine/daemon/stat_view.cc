// Per-drive rates from the counters object, as text or JSON lines.
#include "tapeengine/daemon/stat_view.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace tapeengine {
namespace {

// A counter that went down is taken to have restarted from zero: 1000 to 1500 gives 500, while
// 1000 to 200 gives 200.
uint64_t Since(uint64_t now, uint64_t then) { return now >= then ? now - then : now; }

template <typename T>
T Load(const T* word) {
  // The words lie in memory that another process writes, so each is read atomically. Relaxed order
  // promises nothing about words relative to each other; ReadStats checks the refresh time for
  // that.
  return __atomic_load_n(word, __ATOMIC_RELAXED);
}

// The fraction is cut, not rounded, so the milliseconds stay below 1000 and never need a carry
// into the seconds: 1.25 gives "1970-01-01T00:00:01.250Z".
std::string UtcText(double unixTime) {
  const time_t whole = static_cast<time_t>(unixTime);
  const int ms = static_cast<int>((unixTime - static_cast<double>(whole)) * 1000.0);
  tm t{};
  gmtime_r(&whole, &t);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms);
  return text;
}

double Round3(double v) { return std::round(v * 1000.0) / 1000.0; }

}  // namespace

// Takes the raw byte from the shared counters, so a value outside the known states still gets a
// text.
const char* RaidStateText(uint8_t state) {
  switch (state) {
    case kRaidHealthy:
      return "healthy";
    case kRaidDegraded:
      return "degraded";
    case kRaidRebuilding:
      return "rebuilding";
    case kRaidFailed:
      return "failed";
  }
  return "unknown";
}

// Turns two readings into rates over `seconds`, which must not be zero. Drives and groups come
// from the later reading; one that is only in the earlier reading drops out.
StatRates RatesBetween(const StatReading& before, const StatReading& after, double seconds) {
  StatRates out;
  std::vector<uint64_t> writeNanos;  // of each drive in the interval
  std::vector<uint64_t> blocksWritten;
  for (const CounterDriveStats& a : after.drives) {
    // Records are matched by device number because their positions may differ between readings. A
    // drive without an earlier record keeps this zero baseline, so its whole counters fall into
    // the interval.
    CounterDriveStats b{};
    for (const CounterDriveStats& x : before.drives) {
      if (x.device == a.device) b = x;
    }
    DriveRates r;
    r.device = a.device;
    r.bytesWritten = Since(a.bytesWritten, b.bytesWritten);
    r.bytesRead = Since(a.bytesRead, b.bytesRead);
    const uint64_t written = Since(a.blocksWritten, b.blocksWritten);
    const uint64_t read = Since(a.blocksRead, b.blocksRead);
    const uint64_t nanos = Since(a.writeNanos, b.writeNanos);
    // Megabytes here are units of 1048576 bytes: 20971520 bytes in 2 s give 10.
    r.writeMBps = static_cast<double>(r.bytesWritten) / 1048576.0 / seconds;
    r.readMBps = static_cast<double>(r.bytesRead) / 1048576.0 / seconds;
    r.writeBlocksPerSec = static_cast<double>(written) / seconds;
    r.readBlocksPerSec = static_cast<double>(read) / seconds;
    // The queue and the failed flag are the state at the later reading, not differences.
    r.queue = a.writing;
    // Mean time per block written in the interval: 200000000 ns over 50 blocks is 4 ms. An
    // interval without writes gives 0 instead of a division by zero.
    r.waitMs = written == 0 ? 0 : static_cast<double>(nanos) / 1e6 / static_cast<double>(written);
    r.failed = a.failed != 0;
    out.drives.push_back(r);
    // The raw sums are kept beside the rates, at the same index as out.drives, because a group's
    // mean wait cannot be had from its drives' means.
    writeNanos.push_back(nanos);
    blocksWritten.push_back(written);
  }
  for (const CounterRaidStats& a : after.raids) {
    CounterRaidStats b{};
    for (const CounterRaidStats& x : before.raids) {
      if (x.number == a.number) b = x;
    }
    RaidRates r;
    r.number = a.number;
    r.level = a.level;
    r.state = a.state;
    // These come from the group's own counters, not from its drives. The sums over the drives are
    // kept separately below, and on a mirror they show the extra copies.
    r.bytesWritten = Since(a.bytesWritten, b.bytesWritten);
    r.bytesRead = Since(a.bytesRead, b.bytesRead);
    r.writeMBps = static_cast<double>(r.bytesWritten) / 1048576.0 / seconds;
    r.readMBps = static_cast<double>(r.bytesRead) / 1048576.0 / seconds;
    r.writeBlocksPerSec = static_cast<double>(Since(a.blocksWritten, b.blocksWritten)) / seconds;
    r.readBlocksPerSec = static_cast<double>(Since(a.blocksRead, b.blocksRead)) / seconds;
    uint64_t nanos = 0, written = 0;
    // Bit k of members stands for the k-th drive record of the later reading, not for device
    // number k: a mask of binary 101 picks the first and third records. The bound of 32 also
    // limits the shift.
    for (size_t k = 0; k < out.drives.size() && k < 32; ++k) {
      if (!(a.members >> k & 1)) continue;
      const DriveRates& d = out.drives[k];
      r.drives.push_back(d.device);
      r.drivesWriteMBps += d.writeMBps;
      r.drivesReadMBps += d.readMBps;
      r.queue += d.queue;
      r.failed += d.failed ? 1 : 0;
      nanos += writeNanos[k];
      written += blocksWritten[k];
    }
    // Weighted by blocks: 10 blocks in 20 ms on one drive and 30 blocks in 180 ms on another give
    // 200 / 40 = 5 ms, not 4, the mean of 2 and 6.
    r.waitMs = written == 0 ? 0 : static_cast<double>(nanos) / 1e6 / static_cast<double>(written);
    out.raids.push_back(r);
  }
  return out;
}

// Shows local time in whole seconds, whereas the JSON form gives UTC with milliseconds.
std::string FormatStatText(const StatRates& rates, double unixTime) {
  const time_t whole = static_cast<time_t>(unixTime);
  tm local{};
  localtime_r(&whole, &local);
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S\n", &local);
  std::string t = when;
  t += "drive     wMB/s     rMB/s    wblk/s    rblk/s  queue   wait ms  fail\n";
  char line[160];
  for (const DriveRates& r : rates.drives) {
    // The column widths repeat those of the heading above, so a change to one needs the same
    // change in the other. The same holds for the group table.
    std::snprintf(line, sizeof line, "%5u %9.2f %9.2f %9.1f %9.1f %6u %9.3f %5d\n", r.device,
                  r.writeMBps, r.readMBps, r.writeBlocksPerSec, r.readBlocksPerSec, r.queue,
                  r.waitMs, r.failed ? 1 : 0);
    t += line;
  }
  if (rates.raids.empty()) return t;
  // The group's data, each block once; queue, wait and fail of its drives together.
  t += "raid      wMB/s     rMB/s    wblk/s    rblk/s  queue   wait ms  fail  state       drives\n";
  for (const RaidRates& r : rates.raids) {
    std::snprintf(line, sizeof line, "%5u %9.2f %9.2f %9.1f %9.1f %6u %9.3f %5u  %-10s ", r.number,
                  r.writeMBps, r.readMBps, r.writeBlocksPerSec, r.readBlocksPerSec, r.queue,
                  r.waitMs, r.failed, RaidStateText(r.state));
    t += line;
    for (size_t i = 0; i < r.drives.size(); ++i) {
      t += (i == 0 ? "" : ",") + std::to_string(r.drives[i]);
    }
    t += "\n";
  }
  return t;
}

// Gives one object per line, drives first and then groups. A reader tells them apart by the
// "drive" or "raid" key; "failed" is a flag on a drive's line and a count of drives on a group's.
std::string FormatStatJson(const StatRates& rates, double unixTime, double seconds) {
  std::string t;
  for (const DriveRates& r : rates.drives) {
    nlohmann::json j = {{"time", UtcText(unixTime)},
                        {"unix_time", Round3(unixTime)},
                        {"interval", Round3(seconds)},
                        {"drive", r.device},
                        {"write_mb_per_s", Round3(r.writeMBps)},
                        {"read_mb_per_s", Round3(r.readMBps)},
                        {"write_blocks_per_s", Round3(r.writeBlocksPerSec)},
                        {"read_blocks_per_s", Round3(r.readBlocksPerSec)},
                        {"bytes_written", r.bytesWritten},
                        {"bytes_read", r.bytesRead},
                        {"queue", r.queue},
                        {"wait_ms", Round3(r.waitMs)},
                        {"failed", r.failed}};
    // dump() without an indent puts no line break inside the object, which keeps it to one line.
    t += j.dump() + "\n";
  }
  for (const RaidRates& r : rates.raids) {
    nlohmann::json j = {{"time", UtcText(unixTime)},
                        {"unix_time", Round3(unixTime)},
                        {"interval", Round3(seconds)},
                        {"raid", r.number},
                        {"level", r.level},
                        {"drives", r.drives},
                        {"write_mb_per_s", Round3(r.writeMBps)},
                        {"read_mb_per_s", Round3(r.readMBps)},
                        {"write_blocks_per_s", Round3(r.writeBlocksPerSec)},
                        {"read_blocks_per_s", Round3(r.readBlocksPerSec)},
                        {"bytes_written", r.bytesWritten},
                        {"bytes_read", r.bytesRead},
                        {"drives_write_mb_per_s", Round3(r.drivesWriteMBps)},
                        {"drives_read_mb_per_s", Round3(r.drivesReadMBps)},
                        {"queue", r.queue},
                        {"wait_ms", Round3(r.waitMs)},
                        {"failed", r.failed},
                        {"state", RaidStateText(r.state)}};
    t += j.dump() + "\n";
  }
  return t;
}

// Tries ten object names and returns the first whose owner is `pid` and whose state is 1. The
// caller gives the mapping back through UnmapCounters.
const CounterData* MapCountersOf(pid_t pid) {
  for (int n = 0; n < 10; ++n) {
    int fd = ::shm_open(CounterObjectName(n).c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) continue;
    // The mapping stays valid after its descriptor is closed, so only the mapping has to be kept.
    void* p = ::mmap(nullptr, kCounterBytes, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) continue;
    auto* d = static_cast<const CounterData*>(p);
    // An object of another process, or one not in this state, is unmapped again and the search
    // goes on with the next name.
    if (Load(CounterWord<int32_t>(d, offsetof(CounterData, ownerPid))) == pid &&
        Load(CounterWord<uint32_t>(d, offsetof(CounterData, state))) == 1) {
      return d;
    }
    ::munmap(p, kCounterBytes);
  }
  return nullptr;
}

// Has to use the same length as the mapping made in MapCountersOf. Null is accepted and does
// nothing.
void UnmapCounters(const CounterData* data) {
  if (data != nullptr) ::munmap(const_cast<CounterData*>(data), kCounterBytes);
}

bool ReadStats(const CounterData* data, pid_t pid, StatReading* out) {
  // The daemon writes the drive records and then the time of the refresh: records read
  // between two equal readings of that time belong to it.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Tested again on each attempt, so a daemon that stops during the retries is noticed. On
    // false, *out may hold parts of an earlier attempt.
    if (Load(CounterWord<uint32_t>(data, offsetof(CounterData, state))) != 1 ||
        Load(CounterWord<int32_t>(data, offsetof(CounterData, ownerPid))) != pid) {
      return false;
    }
    const uint64_t* refresh = CounterWord<uint64_t>(data, offsetof(CounterData, refreshNanos));
    out->refreshNanos = Load(refresh);
    // Capped at the room the object has for records, so a larger count in shared memory cannot
    // lead the loop past them. The group count is treated alike.
    const uint32_t count =
        std::min(Load(CounterWord<uint32_t>(data, offsetof(CounterData, driveStatCount))),
                 kCounterDriveStats);
    const CounterDriveStats* stats = DriveStatsOf(data);
    // Each attempt starts from empty lists; otherwise a retry would append its records to those of
    // the attempt before.
    out->drives.clear();
    for (uint32_t k = 0; k < count; ++k) {
      // Copied field by field through Load, not as a whole struct, because the daemon may be
      // writing the record meanwhile.
      const CounterDriveStats& s = stats[k];
      CounterDriveStats c{};
      c.device = Load(&s.device);
      c.failed = Load(&s.failed);
      c.bytesWritten = Load(&s.bytesWritten);
      c.bytesRead = Load(&s.bytesRead);
      c.blocksWritten = Load(&s.blocksWritten);
      c.blocksRead = Load(&s.blocksRead);
      c.writeNanos = Load(&s.writeNanos);
      c.writing = Load(&s.writing);
      c.writeDelayMs = Load(&s.writeDelayMs);
      out->drives.push_back(c);
    }
    const uint32_t raids = std::min(
        Load(CounterWord<uint32_t>(data, offsetof(CounterData, raidStatCount))), kCounterRaidStats);
    const CounterRaidStats* raidStats = RaidStatsOf(data);
    out->raids.clear();
    for (uint32_t k = 0; k < raids; ++k) {
      const CounterRaidStats& s = raidStats[k];
      CounterRaidStats c{};
      c.number = Load(&s.number);
      c.level = Load(&s.level);
      c.state = Load(&s.state);
      c.members = Load(&s.members);
      c.bytesWritten = Load(&s.bytesWritten);
      c.bytesRead = Load(&s.bytesRead);
      c.blocksWritten = Load(&s.blocksWritten);
      c.blocksRead = Load(&s.blocksRead);
      out->raids.push_back(c);
    }
    if (Load(refresh) == out->refreshNanos) return true;
  }
  return true;  // refreshed all the time: the last reading is off by one refresh at most
}

}  // namespace tapeengine
