// The daemon's counters in POSIX shared memory "/ZEP_RAID_DATA_<n>" (the first free n from 0 to
// 9), in the fixed layout the monitor reads. Objects of other users are never opened for
// writing nor removed; stale ones of this user are replaced. A thread refreshes them every 50 ms
// from a callback; state 1 while it runs, 0 and the object removed when the Counters are destroyed.
// Thread safety: Create and the destructor from one thread; the callback runs on the counters'
// own thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tapeengine/core/status.h"

namespace tapeengine {

#pragma pack(push, 1)
// Record of one client, 56 bytes. The second word of record 1 is the buffers-waiting count.
struct CounterClient {
  uint32_t freeCount;
  uint32_t word1;
  uint8_t reserved[48];
};
// Record of one drive, 52 bytes.
struct CounterDrive {
  uint32_t value;
  uint8_t reserved[48];
};
struct CounterData {
  uint32_t state;    // 1 while the daemon runs
  int32_t ownerPid;  // the daemon that publishes the object (finds stale objects)
  uint8_t reserved0[4112];
  uint32_t clients;  // records in use, at most kCounterClients
  uint8_t reserved1[692];
  CounterClient client[4];
  uint8_t reserved2[32];
  CounterDrive drive[4];
  uint8_t reserved3[1472];
  uint32_t pending;
  uint8_t reserved4[4];
  uint32_t driveStatCount;  // records of driveStats in use
  uint8_t reserved5[4];
  uint8_t driveStats[16 * 64];  // CounterDriveStats, read through DriveStatsOf
  uint64_t refreshNanos;        // CLOCK_MONOTONIC of the last refresh
  uint32_t raidStatCount;       // records of raidStats in use
  uint8_t reserved6[4];
  uint8_t raidStats[8 * 40];  // CounterRaidStats, read through RaidStatsOf
  uint8_t reserved7[76];
};
#pragma pack(pop)

// Live statistics of one tape drive, 64 bytes, in the part of the object after the fields the
// monitor reads. The 64-bit counters only grow while the daemon runs.
struct alignas(8) CounterDriveStats {
  uint32_t device;
  uint32_t failed;        // 1 when the drive has failed
  uint64_t bytesWritten;  // whole records
  uint64_t bytesRead;     // payloads as stored
  uint64_t blocksWritten;
  uint64_t blocksRead;
  uint64_t writeNanos;    // time the block appends took
  uint32_t writing;       // appends under way now
  uint32_t writeDelayMs;  // the slow-drive delay of each append
  uint8_t reserved[8];
};

// Live statistics of one RAID device, 40 bytes, after the drive records: the data its
// sessions took and gave (each block once, whatever the level keeps of it), and which drive
// records are its members' (bit k: driveStats[k]). The 64-bit counters only grow.
struct alignas(8) CounterRaidStats {
  uint16_t number;
  uint8_t level;
  uint8_t state;  // kRaidHealthy and on
  uint32_t members;
  uint64_t bytesWritten;
  uint64_t bytesRead;
  uint64_t blocksWritten;
  uint64_t blocksRead;
};

inline constexpr uint32_t kCounterClients = 4;
inline constexpr size_t kCounterBytes = 8204;
static_assert(sizeof(CounterClient) == 56);
static_assert(sizeof(CounterDrive) == 52);
static_assert(offsetof(CounterData, state) == 0);
static_assert(offsetof(CounterData, clients) == 4120);
static_assert(offsetof(CounterData, client) == 4816);
static_assert(offsetof(CounterData, client) + sizeof(CounterClient) + 4 == 4876);
static_assert(offsetof(CounterData, drive) == 5072);
static_assert(offsetof(CounterData, pending) == 6752);
static_assert(sizeof(CounterData) == kCounterBytes);
inline constexpr uint32_t kCounterDriveStats = 16;
static_assert(sizeof(CounterDriveStats) == 64);
static_assert(offsetof(CounterData, driveStatCount) == 6760);
static_assert(offsetof(CounterData, driveStats) == 6768);
static_assert(offsetof(CounterData, refreshNanos) == 7792);
inline constexpr uint32_t kCounterRaidStats = 8;
// A RAID record's state: what a glance at its drives says, without reading the cartridges'
// summaries (a member that lacks sessions is for `tapeengine status` to find).
enum : uint8_t {
  kRaidHealthy = 0,
  kRaidDegraded = 1,    // a member has failed; the level survives it
  kRaidRebuilding = 2,  // a rebuild writes a member
  kRaidFailed = 3,      // more members failed than the level survives
};
static_assert(sizeof(CounterRaidStats) == 40);
static_assert(offsetof(CounterData, raidStatCount) == 7800);
static_assert(offsetof(CounterData, raidStats) == 7808);

// A word of a mapped object by its offset (every word is aligned to its size there).
template <typename T>
T* CounterWord(CounterData* d, size_t offset) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(d) + offset);
}
template <typename T>
const T* CounterWord(const CounterData* d, size_t offset) {
  return reinterpret_cast<const T*>(reinterpret_cast<const char*>(d) + offset);
}

// The drive records of a mapped object (their offset keeps them aligned).
inline CounterDriveStats* DriveStatsOf(CounterData* d) {
  return reinterpret_cast<CounterDriveStats*>(reinterpret_cast<char*>(d) +
                                              offsetof(CounterData, driveStats));
}
inline const CounterDriveStats* DriveStatsOf(const CounterData* d) {
  return reinterpret_cast<const CounterDriveStats*>(reinterpret_cast<const char*>(d) +
                                                    offsetof(CounterData, driveStats));
}

inline CounterRaidStats* RaidStatsOf(CounterData* d) {
  return reinterpret_cast<CounterRaidStats*>(reinterpret_cast<char*>(d) +
                                             offsetof(CounterData, raidStats));
}
inline const CounterRaidStats* RaidStatsOf(const CounterData* d) {
  return reinterpret_cast<const CounterRaidStats*>(reinterpret_cast<const char*>(d) +
                                                   offsetof(CounterData, raidStats));
}

// What the daemon publishes; FillCounters writes it into the layout.
struct CounterValues {
  uint32_t clients = 0;
  uint32_t freeCount[kCounterClients] = {};
  uint32_t waiting = 0;  // buffers handed over and not yet on a cartridge
  uint32_t drive[4] = {};
  uint32_t pending = 0;
  uint32_t driveStatCount = 0;
  CounterDriveStats driveStats[kCounterDriveStats] = {};
  uint32_t raidStatCount = 0;
  CounterRaidStats raidStats[kCounterRaidStats] = {};
};

class Counters {
 public:
  using Source = std::function<void(CounterValues*)>;

  // Creates the object (replacing one of this user whose daemon is gone) and starts
  // refreshing it from `source`. Fails when objects 0 to 9 are all taken (running daemons,
  // other users) or shared memory cannot be made; the daemon then runs without counters.
  static Status Create(Source source, std::unique_ptr<Counters>* out);
  ~Counters();
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;

  int number() const { return number_; }
  std::string name() const;  // "/ZEP_RAID_DATA_<n>"
  void Refresh();            // publishes now (also done every 50 ms)

 private:
  Counters(int number, CounterData* data, Source source);
  void Loop();

  const int number_;
  CounterData* const data_;
  Source source_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

// Name of object n: "/ZEP_RAID_DATA_<n>", in the namespace TRT_SHM_NAMESPACE names when set.
std::string CounterObjectName(int n);

}  // namespace tapeengine
