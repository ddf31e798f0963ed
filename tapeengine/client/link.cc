// The client side of a connection's channel: putting requests into the ring and waiting for
// the reply; connecting to the socket.
#include "tapeengine/client/link.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "platform/posix_error.h"
#include "tapeengine/wire/ops.h"
#include "tapeengine/wire/writes_ahead.h"

namespace tapeengine::client {

int32_t ConnectSocket(const std::string& path, platform::UniqueFd* out) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return OXL_E_SERVICE_NOT_RUNNING;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return OXL_E_SERVICE_NOT_RUNNING;
  const int rc = platform::RetryOnEintr(
      [&] { return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr); });
  if (rc != 0) {
    return errno == EACCES || errno == EPERM ? OXL_E_ACCESS_DENIED : OXL_E_SERVICE_NOT_RUNNING;
  }
  *out = std::move(fd);
  return OXL_OK;
}

namespace {

constexpr int kReplyLimitMillis = wire::kReplyLimitSeconds * 1000;

// A daemon that stopped answering without ending: the connection is cut, so that an answer
// that comes late is never taken for another call's.
bool Answered(Link* link, int waited) {
  if (waited == ETIMEDOUT) ::shutdown(link->fd, SHUT_RDWR);
  return waited == 0;
}

// Puts `q` into the link's ring, waiting for room.
bool Put(Link* link, const wire::Request& q) {
  wire::Channel& ch = *link->ch;
  const uint32_t head = ch.head.load(std::memory_order_relaxed);  // only this thread writes it
  for (;;) {
    const uint32_t tail = ch.tail.load(std::memory_order_acquire);
    if (head - tail < wire::kRingSlots) break;
    if (!Answered(link, wire::WaitFor(link->fd, ch.tail, tail, &ch.clientWaitsForRoom, nullptr,
                                      kReplyLimitMillis))) {
      return false;
    }
  }
  std::memcpy(static_cast<void*>(&ch.ring[head % wire::kRingSlots]), &q,
              wire::kRequestHeader + q.size);
  ch.head.store(head + 1, std::memory_order_seq_cst);
  wire::Doorbell(&ch.head, &ch.daemonSleeps);
  return true;
}

}  // namespace

bool PostOn(Link* link, wire::Request& q) {
  q.tag = 0;
  return Put(link, q);
}

int32_t CallOn(Link* link, wire::Request& q, wire::Reply* r) {
  if (++link->tag == 0) link->tag = 1;  // tag 0 asks for no reply
  q.tag = link->tag;
  wire::Channel& ch = *link->ch;
  const uint32_t replied = ch.replied.load(std::memory_order_acquire);
  if (!Put(link, q)) return OXL_E_SERVICE_NOT_RUNNING;
  // An operation that lasts as long as whole cartridges take is waited for until it is done;
  // the end of the daemon still ends the wait.
  const wire::OpInfo* op = wire::FindOp(q.op);
  const int limit = op != nullptr && op->wait == wire::Wait::kUntilDone ? -1 : kReplyLimitMillis;
  if (!Answered(link, wire::WaitFor(link->fd, ch.replied, replied, &ch.clientSleeps, &ch.finishing,
                                    limit))) {
    return OXL_E_SERVICE_NOT_RUNNING;
  }
  std::memcpy(static_cast<void*>(r), &ch.reply, wire::kReplyHeader);
  if (r->size > wire::kMaxData || r->tag != q.tag) return OXL_E_PROTOCOL;
  std::memcpy(r->data, ch.reply.data, r->size);
  return r->code;
}

uint32_t TakeStock(wire::Channel& ch) {
  uint32_t tail = ch.stockTail.load(std::memory_order_acquire);
  while (tail != ch.stockHead.load(std::memory_order_acquire)) {
    const uint32_t index = ch.stock[tail % wire::kStockSlots];
    if (ch.stockTail.compare_exchange_weak(tail, tail + 1, std::memory_order_acq_rel)) {
      return index;
    }
  }
  return wire::kNoIndex;
}

}  // namespace tapeengine::client
