// Packets with an optional descriptor (SCM_RIGHTS) over a SOCK_SEQPACKET socket.
#include "tapeengine/wire/protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tapeengine::wire {

std::string SocketPath(const std::string& home) { return home + "/tapeengine.sock"; }

// The header and its data must lie next to each other in memory, since one iovec covers both. The
// call leaves `fd` open in the sender, because SCM_RIGHTS hands the peer a duplicate.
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
    // With MSG_NOSIGNAL a vanished peer shows up as EPIPE here instead of a SIGPIPE that would end
    // the process. A packet goes out whole or not at all, so there is no partial send to resume.
    ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    if (n >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int Receive(int socket, void* message, size_t capacity, size_t headerSize, int* fd) {
  if (fd != nullptr) *fd = -1;
  iovec iov{message, capacity};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  for (;;) {
    n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    if (n >= 0) break;
    if (errno != EINTR) return errno;
  }
  // Descriptors are picked up before the packet is judged, because the kernel has already
  // installed them in this process even if the packet turns out malformed.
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
    // With the 12-byte request header and a size field of 100, exactly 112 bytes must have
    // arrived.
    if (size > kMaxData || static_cast<size_t>(n) != headerSize + size) err = EPROTO;
  }
  // A rejected packet's descriptor is closed here, so the caller owns one only when the result is
  // 0.
  if (err != 0 && fd != nullptr && *fd >= 0) {
    ::close(*fd);
    *fd = -1;
  }
  return err;
}

}  // namespace tapeengine::wire
