// Packets with an optional descriptor (SCM_RIGHTS) over a SOCK_SEQPACKET socket.
#include "tapeengine/protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace tapeengine::wire {

// Sends and receives one whole packet per call, a header followed by its data, with a descriptor
// alongside if wanted. Send and Receive return 0 or an errno value and retry when a signal
// interrupts them. Receive can first poll without blocking: PollPlace limits how many threads do
// so through the shared g_pollers, and a thread without a place blocks in the kernel.
std::string SocketPath(const std::string& home) { return home + "/tapeengine.sock"; }

int Send(int socket, const void* message, size_t headerSize, uint32_t dataSize, int fd) {
  if (dataSize > kMaxData) return EMSGSIZE;
  iovec iov{const_cast<void*>(message), headerSize + dataSize};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that could end the process.
    // A packet goes out whole or not at all, so no loop for a remainder is needed.
    ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    if (n >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

namespace {

std::atomic<int> g_pollers{0};

// A place among the threads that poll, held for one receive.
class PollPlace {
 public:
  explicit PollPlace(int micros) {
    if (micros <= 0) return;
    const int most = MaxPollers();
    int n = g_pollers.load(std::memory_order_relaxed);
    while (n < most) {
      // A failed exchange reloads n, so the limit is tested again with the current count.
      if (g_pollers.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
        held_ = true;
        deadline_ = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
        return;
      }
    }
  }
  ~PollPlace() { Leave(); }
  bool held() const { return held_; }
  // False once the time is up (the place is then given up).
  bool Again() {
    // Reads the clock only at every eighth try: tries 1 to 7 pass without it.
    if (++tries_ % 8 != 0 || std::chrono::steady_clock::now() < deadline_) return true;
    Leave();
    return false;
  }

 private:
  void Leave() {
    if (held_) g_pollers.fetch_sub(1, std::memory_order_relaxed);
    // Cleared so that the destructor does not give the same place back twice.
    held_ = false;
  }
  bool held_ = false;
  unsigned tries_ = 0;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

int MaxPollers() {
  // Half the CPUs, rounded down: 8 give 4, while 1 or an unknown count (0) gives 0 and nobody
  // polls.
  static const int most = static_cast<int>(std::thread::hardware_concurrency() / 2);
  return most;
}

int Receive(int socket, void* message, size_t capacity, size_t headerSize, int* fd,
            int pollMicros) {
  if (fd != nullptr) *fd = -1;
  iovec iov{message, capacity};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  ssize_t n;
  PollPlace poll(pollMicros);
  for (;;) {
    // recvmsg overwrites these fields, so they are set again before each attempt.
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    msg.msg_flags = 0;
    n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC | (poll.held() ? MSG_DONTWAIT : 0));
    if (n >= 0) break;
    if (errno == EAGAIN && poll.held()) {
      // The result can be ignored: once time is up held() is false, and the next recvmsg blocks.
      poll.Again();
      continue;
    }
    if (errno != EINTR) return errno;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    int got;
    std::memcpy(&got, CMSG_DATA(c), sizeof got);
    if (fd != nullptr && *fd < 0) {
      *fd = got;
    } else {
      ::close(got);
    }
  }
  int err = 0;
  uint32_t size = 0;
  if (n == 0) {
    err = ECONNRESET;
  } else if (static_cast<size_t>(n) < headerSize || (msg.msg_flags & MSG_TRUNC)) {
    err = EPROTO;
  } else {
    // The size field is the last word of every header.
    std::memcpy(&size, static_cast<char*>(message) + headerSize - sizeof size, sizeof size);
    // The packet must be exactly as long as it says: with a 16-byte header and size 100, only n =
    // 116 passes.
    if (size > kMaxData || static_cast<size_t>(n) != headerSize + size) err = EPROTO;
  }
  // On failure the caller gets no descriptor to close.
  if (err != 0 && fd != nullptr && *fd >= 0) {
    ::close(*fd);
    *fd = -1;
  }
  return err;
}

}  // namespace tapeengine::wire
