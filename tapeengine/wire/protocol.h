// The messages between liboxl.so and the tape engine daemon: one request and one reply per
// operation, matched by a tag. The greeting goes over a SOCK_SEQPACKET Unix socket; after it
// the messages travel through the connection's shared-memory channel (channel.h) and the
// socket only tells the end of the connection. Send and receive are safe from
// many threads (each message is one packet); failures are errno values, EINTR retried here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tapeengine::wire {

// The socket of a daemon in `home`.
std::string SocketPath(const std::string& home);

// Bumped whenever a message changes shape.
inline constexpr uint32_t kVersion = 6;
inline constexpr size_t kMaxData = 4096;
// Blocks of a stream one kReadBlocks request reads at most, and buffer indexes one
// kReleaseBuffers request carries at most.
inline constexpr uint32_t kReadBatch = 32;
inline constexpr uint32_t kReleaseBatch = 16;

enum Op : uint32_t {
  kHello = 1,  // a: openMode, version; data: client name. Reply: a[0] handle, a[1] buffers,
               // a[2..3] the handle's token, with the block pool's memfd attached; then a
               // second reply with the channel's memfd.
  kGetVersion,
  kGetDeviceCount,
  kGetDeviceInfo,
  kSetDebugLevel,
  kSelectGroup,
  kReleaseGroup,
  kGetGroupType,
  kEnumTape,
  kConnectToTape,
  kDisconnectTape,
  kGotoNewSession,
  kGotoSession,
  kStartSession,
  kStartReadSession,
  kGotoNewStream,
  kGotoStream,
  kCloseSession,
  kEndSession,
  kContinueBlock,
  kContinueSession,
  kGetFreeBuffer,  // reply a[0] index, a[1] free buffers
  kWriteBlock,     // a[0] index, a[1] stream, a[2] bit 0: reply a[2] a next free buffer (or
                   // none); bit 1: grant writes ahead of this stream (channel.h) if it can
  kReadBlock,      // a[0] stream; reply a[0] index, a[1] length
  kReleaseBuffer,  // a[0] index; tag 0: no reply
  kFormatTape,
  kRaidGetDeviceCount,
  kRaidGetInfo,
  kRaidGetTapeInfo,
  kRaidErase,
  kRaidSetCompression,
  kRaidEject,
  kRaidRebuild,
  kRaidRebuildMedia,
  kCloseHandle,  // closes the handle; the connection then only closes
  kStatusText,   // instead of kHello: the daemon's status as text, then the connection ends
  kAttach,       // instead of kHello: a[0] handle, a[1] version, a[2..3] its token; another
                 // connection of the same handle (for another thread of the client). Reply
                 // with the channel's memfd.
  // Reading ahead. The client reads a stream kReadBatch blocks per round trip and hands them
  // out one per OXLRAIDReadBlockDaemon, in order, from one queue per stream that all its
  // threads share; the result that ended a run is handed out after the run's blocks (a
  // buffer shortage that ended a run after some blocks is not: the next read asks again).
  // Before any other operation of the handle (and before it retries a buffer shortage) the
  // client gives back what it read ahead and nobody took (kUnreadBlocks), so the daemon's
  // stream positions and buffers held are exactly those of one read at a time.
  kReadBlocks,      // a[0] stream, a[1] blocks wanted (<= kReadBatch). Reply: code of the read
                    // that ended the run (OK: all read), a[0] blocks read, a[1] the stream's
                    // position before them, a[2] the read lists' generation; data: (index,
                    // length) pairs of uint32.
  kUnreadBlocks,    // a[0] stream, a[1] position to go back to, a[2] generation; data: the
                    // buffer indexes to give back (uint32). Answered once the position is back.
  kReleaseBuffers,  // data: buffer indexes (uint32, <= kReleaseBatch). Tag 0: no reply.
  // A write the daemon granted ahead (Channel::credit): a[0] index, a[1] stream; tag 0. One
  // that fails anyway takes the credit left back, and the connection's next kWriteBlock
  // answers with its error instead of writing, or else the handle's next operation other than
  // the block ones (the session end, say) answers with it when it succeeds itself.
  kWriteAhead,
  kOpCount,
};

struct Request {
  uint32_t tag = 0;
  uint32_t op = 0;
  uint32_t a[4] = {};
  uint32_t size = 0;  // bytes of data used
  uint8_t data[kMaxData];
};

struct Reply {
  uint32_t tag = 0;
  int32_t code = 0;  // OXL error number
  uint32_t a[4] = {};
  uint32_t size = 0;
  uint8_t data[kMaxData];
};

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
