// A test client that speaks the greeting and the channel itself (as liboxl.so does), to do what
// liboxl.so never does: a name liboxl.so would not send, requests scribbled into the ring, the
// block memory it was handed written at will.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tapeengine/wire/channel.h"
#include "tapeengine/wire/protocol.h"
#include "tapeservice/oxl.h"

namespace daemon_testing {

class RawClient {
 public:
  RawClient(const std::string& home, const char* name) {
    namespace wire = tapeengine::wire;
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", wire::SocketPath(home).c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    wire::ops::Hello::Request hello{};
    hello.openMode = OXL_OPEN_SESSION;
    hello.version = wire::kVersion;
    std::memcpy(hello.clientName, name, std::min(std::strlen(name), sizeof hello.clientName));
    wire::Request q;
    wire::Encode<wire::ops::Hello>(hello, &q);
    auto r = std::make_unique<wire::Reply>();
    if (wire::SendRequest(fd_, q) != 0 || wire::ReceiveReply(fd_, r.get(), &pool_) != 0) return;
    greeting = r->code;
    if (r->code != OXL_OK || wire::ReceiveReply(fd_, r.get(), &channelFd_) != 0) return;
    ch = wire::MapChannel(channelFd_);
  }
  ~RawClient() {
    tapeengine::wire::UnmapChannel(ch);
    for (int fd : {channelFd_, pool_, fd_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Puts a request of operation Op into the ring; when answered, waits for its answer and
  // returns its code (the reply record in `reply`).
  template <typename Op>
  int32_t Send(const typename Op::Request& request, bool answer = true) {
    namespace wire = tapeengine::wire;
    wire::Request& q = ch->ring[head_ % wire::kRingSlots];
    wire::Encode<Op>(request, &q);
    q.tag = answer ? ++tag_ : 0;
    const uint32_t replied = ch->replied.load();
    ch->head.store(++head_);
    wire::Doorbell(&ch->head, &ch->daemonSleeps);
    if (!answer) return OXL_OK;
    if (wire::WaitFor(fd_, ch->replied, replied, &ch->clientSleeps) != 0) return -1;
    reply = ch->reply;
    return reply.code;
  }
  template <typename Record>
  Record Answer() const {
    Record r{};
    EXPECT_TRUE(tapeengine::wire::Decode(reply, &r)) << "a reply of " << reply.size << " bytes";
    return r;
  }
  int fd() const { return fd_; }
  int pool() const { return pool_; }
  int channelFd() const { return channelFd_; }
  tapeengine::wire::Channel* ch = nullptr;  // null when the greeting failed
  int32_t greeting = -1;                    // what the greeting answered, -1 for no answer
  tapeengine::wire::Reply reply;

 private:
  int fd_ = -1, pool_ = -1, channelFd_ = -1;
  uint32_t head_ = 0, tag_ = 0;
};

}  // namespace daemon_testing
