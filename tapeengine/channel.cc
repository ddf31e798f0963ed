// The shared-memory channel: making and mapping it, waiting on it, ringing the other side.
#include "tapeengine/channel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <thread>

namespace tapeengine::wire {
namespace {

std::atomic<int> g_pollers{0};
std::atomic<int> g_waiting{0};  // threads of this process in a WaitFor given `busy`

// Counts this thread among the waiting ones while it lives, when `counted`.
class Waiting {
 public:
  explicit Waiting(bool counted) : counted_(counted) {
    if (counted_) g_waiting.fetch_add(1, std::memory_order_relaxed);
  }
  ~Waiting() {
    if (counted_) g_waiting.fetch_sub(1, std::memory_order_relaxed);
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  const bool counted_;
};

int MaxPollers() {
  static const int most = static_cast<int>(std::thread::hardware_concurrency() / 2);
  return most;
}

// A place among the threads of this process that poll, held while polling.
class PollPlace {
 public:
  PollPlace() {
    const int most = MaxPollers();
    int n = g_pollers.load(std::memory_order_relaxed);
    while (n < most) {
      if (g_pollers.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
        held_ = true;
        return;
      }
    }
  }
  ~PollPlace() {
    if (held_) g_pollers.fetch_sub(1, std::memory_order_relaxed);
  }
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

int CreateChannel(Channel** channel) {
  int fd = ::memfd_create("tapeengine-channel", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  void* p = MAP_FAILED;
  if (::ftruncate(fd, kChannelBytes) == 0 &&
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
    p = ::mmap(nullptr, kChannelBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (p == MAP_FAILED) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  *channel = new (p) Channel();  // zero counters
  return fd;
}

Channel* MapChannel(int fd) {
  void* p = ::mmap(nullptr, kChannelBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<Channel*>(p);
}

void UnmapChannel(Channel* channel) {
  if (channel != nullptr) ::munmap(channel, kChannelBytes);
}

int WaitFor(int socket, const std::atomic<uint32_t>& counter, uint32_t seen,
            std::atomic<uint32_t>* sleeps, bool daemonSide, const std::atomic<uint32_t>* busy) {
  // How long this thread polls: the whole time after a poll that got its news, half as long
  // after one that did not (the other side is slow, or the CPUs are busy with real work).
  thread_local int t_pollMicros = kPollMicros;
  if (counter.load(std::memory_order_acquire) != seen) return 0;
  Waiting waiting(busy != nullptr);
  if (PollPlace place; place.held() && t_pollMicros >= kLeastPollMicros) {
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::microseconds(t_pollMicros);
    const auto busyUntil = start + std::chrono::microseconds(kFinishingPollMicros);
    for (unsigned tries = 1;; ++tries) {
      if (counter.load(std::memory_order_acquire) != seen) {
        t_pollMicros = kPollMicros;
        return 0;
      }
      Relax();
      if (tries % 64 == 0) {
        const auto now = std::chrono::steady_clock::now();
        // Polling on for the other side's finishing work pays only while this thread is the
        // process's only waiter: with others waiting it would keep the poll from them.
        if (now >= until &&
            (busy == nullptr || busy->load(std::memory_order_relaxed) == 0 || now >= busyUntil ||
             g_waiting.load(std::memory_order_relaxed) > 1)) {
          break;
        }
      }
    }
    t_pollMicros /= 2;
  } else if (place.held()) {
    t_pollMicros = t_pollMicros * 2 + 1;  // look again, briefly, next time
  }
  for (;;) {
    // Say so first, then look: the other side stores its news, then looks at `sleeps`; one of
    // the two sees the other's store (both are sequentially consistent).
    sleeps->store(1, std::memory_order_seq_cst);
    if (counter.load(std::memory_order_seq_cst) != seen) {
      sleeps->store(0, std::memory_order_relaxed);
      return 0;
    }
    int err;
    if (daemonSide) {
      Request bell;
      err = Receive(socket, &bell, sizeof bell, kRequestHeader);
    } else {
      Reply bell;
      err = Receive(socket, &bell, sizeof bell, kReplyHeader);
    }
    sleeps->store(0, std::memory_order_relaxed);
    if (err != 0) return err;
    if (counter.load(std::memory_order_acquire) != seen) return 0;
  }
}

void Doorbell(int socket, std::atomic<uint32_t>* sleeps, bool toDaemon) {
  if (sleeps->load(std::memory_order_seq_cst) == 0) return;
  // A bell that finds the other side awake is looked at and ignored.
  if (toDaemon) {
    Request bell;
    bell.op = kDoorbell;
    (void)Send(socket, &bell, kRequestHeader, 0);
  } else {
    Reply bell;
    bell.code = static_cast<int32_t>(kDoorbell);
    (void)Send(socket, &bell, kReplyHeader, 0);
  }
}

}  // namespace tapeengine::wire
