// Counters object: create or take over a stale one, refresh from a thread, retire at stop.
#include "tapeengine/daemon/counters.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/shared_memory.h"

namespace tapeengine {
namespace {

void Store(uint32_t* word, uint32_t value) { __atomic_store_n(word, value, __ATOMIC_RELAXED); }
void Store64(uint64_t* word, uint64_t value) { __atomic_store_n(word, value, __ATOMIC_RELAXED); }

// True when process `pid` has ended (gone, or dead and not yet reaped by its parent).
bool Ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return true;
  char line[512] = {};
  bool ended = false;
  if (std::fgets(line, sizeof line, f) != nullptr) {
    // "pid (comm) S ...": the state follows the last ')'.
    const char* p = std::strrchr(line, ')');
    ended = p != nullptr && (p[1] == ' ') && (p[2] == 'Z' || p[2] == 'X');
  }
  std::fclose(f);
  return ended;
}

// True when object `name` is this user's and was left by a daemon that no longer runs. An
// object of another user is never taken, whatever it holds: it is not looked into at all
// (its owner could shrink it under the mapping).
bool IsStale(const std::string& name) {
  int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) return false;
  struct stat st {};
  bool stale = false;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || !S_ISREG(st.st_mode)) {
    stale = false;
  } else if (st.st_size < static_cast<off_t>(kCounterBytes)) {
    stale = true;  // never finished by its creator
  } else if (void* p = ::mmap(nullptr, kCounterBytes, PROT_READ, MAP_SHARED, fd, 0);
             p != MAP_FAILED) {
    auto* d = static_cast<const CounterData*>(p);
    int32_t pid = __atomic_load_n(&d->ownerPid, __ATOMIC_RELAXED);
    stale = d->state != 1 || pid <= 0 || Ended(pid);
    ::munmap(p, kCounterBytes);
  }
  ::close(fd);
  return stale;
}

}  // namespace

std::string CounterObjectName(int n) {
  return platform::SharedMemoryPath("ZEP_RAID_DATA_" + std::to_string(n));
}

Status Counters::Create(Source source, std::unique_ptr<Counters>* out) {
  // Objects of daemons that were killed still say they run: take this user's away first, so
  // a monitor does not watch a dead daemon. Another user's objects are passed over: the new
  // object is made with O_EXCL, so nothing that exists is ever opened for writing.
  for (int n = 0; n < 10; ++n) {
    const std::string name = CounterObjectName(n);
    if (IsStale(name)) ::shm_unlink(name.c_str());
  }
  for (int n = 0; n < 10; ++n) {
    const std::string name = CounterObjectName(n);
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return PosixError("create shared memory " + name, errno);
    }
    if (::ftruncate(fd, kCounterBytes) != 0) {
      int err = errno;
      ::close(fd);
      ::shm_unlink(name.c_str());
      return PosixError("size shared memory " + name, err);
    }
    void* p = ::mmap(nullptr, kCounterBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int err = errno;
    ::close(fd);
    if (p == MAP_FAILED) {
      ::shm_unlink(name.c_str());
      return PosixError("map shared memory " + name, err);
    }
    out->reset(new Counters(n, static_cast<CounterData*>(p), std::move(source)));
    return Status();
  }
  return Error(OXL_E_IO,
               "shared memory objects ZEP_RAID_DATA_0 to 9 are all taken (by running daemons or "
               "by other users)");
}

Counters::Counters(int number, CounterData* data, Source source)
    : number_(number), data_(data), source_(std::move(source)) {
  __atomic_store_n(&data_->ownerPid, static_cast<int32_t>(::getpid()), __ATOMIC_RELAXED);
  Refresh();
  Store(&data_->state, 1);
  thread_ = std::thread([this] { Loop(); });
}

Counters::~Counters() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  Store(&data_->clients, 0);
  Store(&data_->state, 0);
  ::munmap(data_, kCounterBytes);
  ::shm_unlink(name().c_str());
}

std::string Counters::name() const { return CounterObjectName(number_); }

void Counters::Refresh() {
  CounterValues v;
  if (source_) source_(&v);
  const uint32_t clients = v.clients < kCounterClients ? v.clients : kCounterClients;
  for (uint32_t i = 0; i < kCounterClients; ++i) {
    Store(&data_->client[i].freeCount, i < clients ? v.freeCount[i] : 0);
  }
  Store(&data_->client[1].word1, v.waiting);
  for (int j = 0; j < 4; ++j) Store(&data_->drive[j].value, v.drive[j]);
  Store(&data_->pending, v.pending);
  const uint32_t drives = std::min(v.driveStatCount, kCounterDriveStats);
  CounterDriveStats* stats = DriveStatsOf(data_);
  for (uint32_t k = 0; k < drives; ++k) {
    const CounterDriveStats& from = v.driveStats[k];
    CounterDriveStats& to = stats[k];
    Store(&to.device, from.device);
    Store(&to.failed, from.failed);
    Store64(&to.bytesWritten, from.bytesWritten);
    Store64(&to.bytesRead, from.bytesRead);
    Store64(&to.blocksWritten, from.blocksWritten);
    Store64(&to.blocksRead, from.blocksRead);
    Store64(&to.writeNanos, from.writeNanos);
    Store(&to.writing, from.writing);
    Store(&to.writeDelayMs, from.writeDelayMs);
  }
  Store(CounterWord<uint32_t>(data_, offsetof(CounterData, driveStatCount)), drives);
  const uint32_t raids = std::min(v.raidStatCount, kCounterRaidStats);
  CounterRaidStats* raidStats = RaidStatsOf(data_);
  for (uint32_t k = 0; k < raids; ++k) {
    const CounterRaidStats& from = v.raidStats[k];
    CounterRaidStats& to = raidStats[k];
    __atomic_store_n(&to.number, from.number, __ATOMIC_RELAXED);
    __atomic_store_n(&to.level, from.level, __ATOMIC_RELAXED);
    __atomic_store_n(&to.state, from.state, __ATOMIC_RELAXED);
    Store(&to.members, from.members);
    Store64(&to.bytesWritten, from.bytesWritten);
    Store64(&to.bytesRead, from.bytesRead);
    Store64(&to.blocksWritten, from.blocksWritten);
    Store64(&to.blocksRead, from.blocksRead);
  }
  Store(CounterWord<uint32_t>(data_, offsetof(CounterData, raidStatCount)), raids);
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  Store64(CounterWord<uint64_t>(data_, offsetof(CounterData, refreshNanos)),
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  Store(&data_->clients, clients);
}

void Counters::Loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    cv_.wait_for(lock, std::chrono::milliseconds(50));
    if (stop_) break;
    lock.unlock();
    Refresh();
    lock.lock();
  }
}

}  // namespace tapeengine
