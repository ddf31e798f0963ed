// The messages between liboxl.so and the tape engine daemon: one request and one reply per
// operation (ops.h), matched by a tag. The greeting goes over a SOCK_SEQPACKET Unix socket; after
// it the messages travel through the connection's shared-memory channel (channel.h) and the socket
// only tells the end of the connection. Send and receive are safe from many threads (each message
// is one packet); failures are errno values, EINTR retried here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tapeengine/wire/ops.h"

namespace tapeengine::wire {

// The socket of a daemon in `home`.
std::string SocketPath(const std::string& home);

// Bumped whenever a message changes shape.
inline constexpr uint32_t kVersion = 8;

// A request: the operation's number (ops.h) and its request record as bytes. A tag of 0 asks
// for no reply.
struct Request {
  uint32_t tag = 0;
  uint32_t op = 0;
  uint32_t size = 0;  // bytes of data used
  uint8_t data[kMaxData];
};

// A reply: the OXL error number and the operation's reply record as bytes.
struct Reply {
  uint32_t tag = 0;
  int32_t code = 0;
  uint32_t size = 0;
  uint8_t data[kMaxData];
};

// Puts the request record of operation Op into `m`.
template <typename Op>
void Encode(const typename Op::Request& q, Request* m) {
  m->op = Op::kInfo.number;
  m->size = sizeof q;
  std::memcpy(m->data, &q, sizeof q);
}

// Takes a record of type T out of a message; false when the message holds another size.
template <typename T, typename Message>
bool Decode(const Message& m, T* out) {
  if (m.size != sizeof *out) return false;
  std::memcpy(static_cast<void*>(out), m.data, sizeof *out);
  return true;
}

template <typename T>
void EncodeReply(const T& record, Reply* m) {
  m->size = sizeof record;
  std::memcpy(m->data, &record, sizeof record);
}

inline constexpr size_t kRequestHeader = offsetof(Request, data);
inline constexpr size_t kReplyHeader = offsetof(Reply, data);

// Sends the header and the used data as one packet, with `fd` attached when it is >= 0.
// 0 or the errno (EPIPE when the peer is gone).
int Send(int socket, const void* message, size_t headerSize, uint32_t dataSize, int fd = -1);
inline int SendRequest(int socket, const Request& r) {
  return Send(socket, &r, kRequestHeader, r.size);
}
inline int SendReply(int socket, const Reply& r, int fd = -1) {
  return Send(socket, &r, kReplyHeader, r.size, fd);
}

// Receives one packet into `message` (at most `capacity` bytes). 0 on success, ECONNRESET
// when the peer closed, EPROTO when the packet is shorter than `headerSize` or its size
// field disagrees, else the errno. A descriptor that came along goes to *fd (else -1; a
// descriptor that is not wanted is closed).
int Receive(int socket, void* message, size_t capacity, size_t headerSize, int* fd = nullptr);
inline int ReceiveRequest(int socket, Request* r) {
  return Receive(socket, r, sizeof *r, kRequestHeader);
}
inline int ReceiveReply(int socket, Reply* r, int* fd = nullptr) {
  return Receive(socket, r, sizeof *r, kReplyHeader, fd);
}

}  // namespace tapeengine::wire
