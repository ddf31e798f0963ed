// The shared-memory channel: making and mapping it, waiting on it, waking the other side.
#include "tapeengine/wire/channel.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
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

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is 32 bits");

// The channel is shared between processes, so the futexes are not private ones.
void FutexWait(const std::atomic<uint32_t>& word, uint32_t value, int millis) {
  timespec timeout{millis / 1000, (millis % 1000) * 1000000L};
  // EAGAIN (the word changed), EINTR and ETIMEDOUT all send the caller to look again.
  (void)::syscall(SYS_futex, &word, FUTEX_WAIT, value, &timeout, nullptr, 0);
}

void FutexWake(const std::atomic<uint32_t>* word) {
  (void)::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// 0 while the other end of `socket` is there; ECONNRESET once it closed, else the errno.
// Nothing travels on the socket after the greeting; a stray packet is dropped.
int PeerGone(int socket) {
  char scrap[64];
  for (;;) {
    const ssize_t n = ::recv(socket, scrap, sizeof scrap, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return ECONNRESET;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
  }
}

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
            std::atomic<uint32_t>* sleeps, const std::atomic<uint32_t>* busy, int limitMillis) {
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
      // Now and then the CPU goes to another thread that is ready to run, if there is one:
      // when threads outnumber the CPUs, that thread may be the very one this poll waits
      // for. With none waiting, the call returns at once.
      if (tries % 8 == 0) ::sched_yield();
      if (tries % 64 == 0) {
        const auto now = std::chrono::steady_clock::now();
        // Polling on for the other side's finishing work pays only while this thread is the
        // process's only waiter: with others waiting it would keep the poll from them.
        if (now >= until && (busy == nullptr || busy->load(std::memory_order_relaxed) == 0 ||
                             now >= busyUntil || g_waiting.load(std::memory_order_relaxed) > 1)) {
          break;
        }
      }
    }
    t_pollMicros /= 2;
  } else if (place.held()) {
    t_pollMicros = t_pollMicros * 2 + 1;  // look again, briefly, next time
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMillis);
  for (;;) {
    // Say so first, then look: the other side stores its news, then looks at `sleeps`; one of
    // the two sees the other's store (both are sequentially consistent). The kernel sleeps
    // only while `counter` still holds `seen`, so news between the look and the sleep is not
    // missed either.
    sleeps->store(1, std::memory_order_seq_cst);
    if (counter.load(std::memory_order_seq_cst) != seen) {
      sleeps->store(0, std::memory_order_relaxed);
      return 0;
    }
    FutexWait(counter, seen, kPeerCheckMillis);
    sleeps->store(0, std::memory_order_relaxed);
    if (counter.load(std::memory_order_acquire) != seen) return 0;
    // Rung for the end, or no news for a while: is the other side still there?
    if (int err = PeerGone(socket); err != 0) return err;
    if (limitMillis >= 0 && std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
  }
}

void Doorbell(const std::atomic<uint32_t>* counter, std::atomic<uint32_t>* sleeps) {
  // One wake per sleep: the sleeper is woken by this call (or looks at `counter` before it
  // sleeps), so the doorbells after it, until it says again that it sleeps, need no system
  // call. A client that writes ahead rings for every block while its worker is being woken.
  if (sleeps->load(std::memory_order_seq_cst) != 0 &&
      sleeps->exchange(0, std::memory_order_seq_cst) != 0) {
    FutexWake(counter);
  }
}

void WakeAll(Channel* channel) {
  if (channel == nullptr) return;
  FutexWake(&channel->head);
  FutexWake(&channel->tail);
  FutexWake(&channel->replied);
}

}  // namespace tapeengine::wire
