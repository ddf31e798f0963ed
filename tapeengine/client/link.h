// One connection of a client thread to the daemon: the socket that carried its greeting and its
// shared-memory channel, and the calls that go through that channel. Descriptors and mappings
// are owned here; a Link (what a thread keeps) only points at them.
// Thread safety: a connection has one caller at a time (the thread whose link it is).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/posix_file.h"
#include "tapeengine/wire/channel.h"
#include "tapeengine/wire/protocol.h"

namespace tapeengine::client {

// A mapped channel, unmapped when it goes.
class ChannelMapping {
 public:
  ChannelMapping() = default;
  explicit ChannelMapping(wire::Channel* channel) : channel_(channel) {}
  ChannelMapping(ChannelMapping&& other) noexcept : channel_(other.channel_) {
    other.channel_ = nullptr;
  }
  ChannelMapping& operator=(ChannelMapping&& other) noexcept {
    if (this != &other) {
      wire::UnmapChannel(channel_);
      channel_ = other.channel_;
      other.channel_ = nullptr;
    }
    return *this;
  }
  ChannelMapping(const ChannelMapping&) = delete;
  ~ChannelMapping() { wire::UnmapChannel(channel_); }
  wire::Channel* get() const { return channel_; }

 private:
  wire::Channel* channel_ = nullptr;
};

// The socket and channel of one connection.
struct Connection {
  platform::UniqueFd socket;
  ChannelMapping channel;
};

// What a thread holds of one handle: its connection, the buffer the daemon handed it ahead,
// and the tag of its last call.
struct Link {
  uint64_t serial = 0;  // of the handle; 0: unused
  int fd = -1;
  wire::Channel* ch = nullptr;
  uint32_t spare = wire::kNoIndex;  // a free buffer the daemon handed ahead, held by the handle
  uint32_t tag = 0;
};

// Connects to the daemon's socket at `path`: OXL_OK, OXL_E_ACCESS_DENIED, or
// OXL_E_SERVICE_NOT_RUNNING (no socket, or nobody answers on it: fails at once).
int32_t ConnectSocket(const std::string& path, platform::UniqueFd* out);

// Sends `q` on the link and waits for its reply. OXL_E_SERVICE_NOT_RUNNING once the daemon is
// gone; OXL_E_PROTOCOL for a reply that is not this call's.
int32_t CallOn(Link* link, wire::Request& q, wire::Reply* r);
// Puts `q` into the link's ring without waiting for a reply (false: the daemon is gone).
bool PostOn(Link* link, wire::Request& q);

// Encodes operation Op's request, calls, and decodes its reply record (OXL_E_PROTOCOL when the
// reply holds something else). The messages live on the caller's stack: no allocation.
template <typename Op>
int32_t CallOp(Link* link, const typename Op::Request& q, typename Op::Reply* r) {
  wire::Request m;
  wire::Encode<Op>(q, &m);
  wire::Reply reply;
  const int32_t code = CallOn(link, m, &reply);
  if (code == OXL_E_SERVICE_NOT_RUNNING) return code;
  if (!wire::Decode(reply, r)) return code != OXL_OK ? code : OXL_E_PROTOCOL;
  return code;
}

template <typename Op>
bool PostOp(Link* link, const typename Op::Request& q) {
  wire::Request m;
  wire::Encode<Op>(q, &m);
  return PostOn(link, m);
}

// A buffer from the channel's stock, wire::kNoIndex when it is empty. The daemon may take the
// stock back at the same time: each entry goes to whoever moves stockTail past it.
uint32_t TakeStock(wire::Channel& ch);

}  // namespace tapeengine::client
