// A handle's connections and the links of the threads that use them; giving back buffers.
#include "tapeengine/client/client_handle.h"

#include <sys/socket.h>

#include <cstring>

#include "tapeengine/client/handle_table.h"

namespace tapeengine::client {
namespace {

namespace ops = wire::ops;

// Links of this thread, to the handles it used last. A handle's serial is never reused, so a
// stale entry never matches; its descriptor belongs to the handle.
constexpr unsigned kThreadLinks = 8;
thread_local Link t_links[kThreadLinks];
thread_local unsigned t_nextLink = 0;

// Gives `link` back to its handle, if the handle is still open.
void LeaveLink(const Link& link) {
  if (std::shared_ptr<ClientHandle> h = FindHandle(static_cast<OXLHandle>(link.serial))) {
    h->Leave(link);
  }
}

// Registered on a thread's first link (its destructor runs when the thread ends): hands the
// thread's links back to their handles. Apart from t_links, so that looking up a link stays a
// plain thread-local access.
struct LinksAtExit {
  ~LinksAtExit() {
    for (Link& l : t_links) {
      if (l.serial != 0) LeaveLink(l);
      l.serial = 0;
    }
  }
};
thread_local LinksAtExit t_linksAtExit;

}  // namespace

ClientHandle::ClientHandle(std::string socketPath, Connection first, PoolMapping pool,
                           uint32_t daemonId, uint64_t token, uint64_t serial)
    : socketPath_(std::move(socketPath)),
      pool_(std::move(pool)),
      daemonId_(daemonId),
      token_(token),
      serial_(serial),
      held_((pool_.buffers() + 63) / 64) {
  connections_.push_back(std::move(first));
  const Connection& c = connections_.back();
  left_.push_back(Link{serial_, c.socket.get(), c.channel.get(), wire::kNoIndex, 0});
}

void ClientHandle::Leave(const Link& link) {
  std::lock_guard lock(mu_);
  left_.push_back(link);
}

bool ClientHandle::Attach(Link* out) {
  Connection c;
  if (ConnectSocket(socketPath_, &c.socket) != OXL_OK) return false;
  auto q = std::make_unique<wire::Request>();
  wire::Encode<ops::Attach>({daemonId_, wire::kVersion, token_}, q.get());
  auto r = std::make_unique<wire::Reply>();
  int channelFd = -1;
  if (wire::SendRequest(c.socket.get(), *q) == 0 &&
      wire::ReceiveReply(c.socket.get(), r.get(), &channelFd) == 0 && r->code == OXL_OK &&
      channelFd >= 0) {
    c.channel = ChannelMapping(wire::MapChannel(channelFd));
  }
  platform::UniqueFd channelOwner(channelFd);
  if (c.channel.get() == nullptr) return false;
  std::lock_guard lock(mu_);
  connections_.push_back(std::move(c));
  const Connection& made = connections_.back();
  *out = Link{serial_, made.socket.get(), made.channel.get(), wire::kNoIndex, 0};
  return true;
}

Link* ClientHandle::ThisThread() {
  for (Link& l : t_links) {
    if (l.serial == serial_) return &l;
  }
  Link taken{};
  {
    std::lock_guard lock(mu_);
    if (!left_.empty()) {
      taken = left_.back();
      left_.pop_back();
    }
  }
  if (taken.serial == 0 && !Attach(&taken)) return nullptr;
  (void)&t_linksAtExit;  // odr-use: registers its destructor for this thread
  Link& l = t_links[t_nextLink++ % kThreadLinks];
  // A thread that uses more handles than it keeps links for gives the oldest one back.
  if (l.serial != 0) LeaveLink(l);
  l = taken;
  return &l;
}

void ClientHandle::Shutdown() {
  std::lock_guard lock(mu_);
  for (Connection& c : connections_) {
    ::shutdown(c.socket.get(), SHUT_RDWR);
    wire::WakeAll(c.channel.get());
  }
}

void ClientHandle::Release(Link* link, uint32_t index) {
  ops::ReleaseBuffers::Request q{};
  {
    std::lock_guard lock(releaseMu_);
    released_[releasedCount_++] = index;
    if (releasedCount_ < wire::kReleaseBatch) return;
    q.count = releasedCount_;
    std::memcpy(q.index, released_, sizeof q.index);
    releasedCount_ = 0;
  }
  PostOp<ops::ReleaseBuffers>(link, q);
}

void ClientHandle::GiveBack(Link* link, bool wait, const ReadAhead* skip) {
  ops::ReleaseBuffers::Request released{};
  {
    std::lock_guard lock(releaseMu_);
    released.count = releasedCount_;
    std::memcpy(released.index, released_, releasedCount_ * sizeof(uint32_t));
    releasedCount_ = 0;
  }
  if (released.count > 0) PostOp<ops::ReleaseBuffers>(link, released);
  for (ReadAhead* a : readAhead_.All()) {
    if (a == skip) continue;
    std::unique_lock lock(a->mu, std::defer_lock);
    if (wait) {
      lock.lock();
    } else if (!lock.try_lock()) {
      continue;
    }
    if (a->Empty()) continue;
    ops::UnreadBlocks::Request q{};
    q.stream = a->stream;
    q.position = a->start + a->head;
    q.generation = a->generation;
    q.count = a->count - a->head;
    std::memcpy(q.index, a->index + a->head, q.count * sizeof(uint32_t));
    for (uint32_t i = a->head; i < a->count; ++i) Drop(a->index[i]);
    a->head = a->count = 0;
    a->hasCode = false;
    // Answered before the queue's lock goes: the stream's next read, which may come on
    // another connection served by another worker, then starts where these blocks were.
    wire::Empty r;
    (void)CallOp<ops::UnreadBlocks>(link, q, &r);
  }
}

}  // namespace tapeengine::client
