// Writes ahead: a connection that writes a stream is granted its next blocks, whose room the
// engine reserved on the tapes, so that its client puts them into the ring and answers them
// itself instead of waiting for the daemon block by block. Before an operation that may
// change the session or the tape set, what was granted on every connection of the handle is
// taken back and the writes taken on it are waited for, so the operation comes after every
// block that a client was told is written.
#include <algorithm>
#include <chrono>
#include <thread>

#include <sys/socket.h>

#include "tapeengine/daemon/daemon.h"

namespace tapeengine {

using Connection = Daemon::Connection;

namespace {

// Waits for the daemon's own worker of a connection: it is busy with the request in hand.
template <typename Done>
void WaitForWorker(Done done) {
  while (!wire::WaitUntil(done, std::chrono::milliseconds(wire::kPeerSilenceMillis))) {
  }
}

// Cuts off a connection whose client stopped in the middle of posting: its worker leaves the
// ring, and the client finds its connection ended.
void Cut(Daemon::Connection* x) {
  x->cut.store(true, std::memory_order_seq_cst);
  ::shutdown(x->fd.get(), SHUT_RDWR);
  wire::WakeAll(x->channel.load());
}

}  // namespace

void Daemon::Link(Connection* c, uint32_t handle) {
  std::shared_ptr<HandleLinks> l;
  {
    std::lock_guard lock(linksMu_);
    for (auto it = links_.begin(); it != links_.end();) {
      it = it->second.expired() ? links_.erase(it) : std::next(it);
    }
    std::weak_ptr<HandleLinks>& w = links_[handle];
    l = w.lock();
    if (!l) {
      l = std::make_shared<HandleLinks>();
      w = l;
    }
  }
  std::lock_guard lock(l->mu);
  l->all.push_back(c);
  c->links = std::move(l);
}

void Daemon::Unlink(Connection* c) {
  if (!c->links) return;
  {
    std::lock_guard lock(c->links->mu);
    auto& all = c->links->all;
    all.erase(std::remove(all.begin(), all.end(), c), all.end());
  }
  if (uint32_t n = c->ahead.exchange(0); n != 0) {
    if (std::shared_ptr<Handle> h = engine_->FindHandle(c->handle.load())) h->ReleaseAhead(n);
  }
}

// Takes back what connection x was granted, once no grant of its worker is under way (the
// caller raised a gate first: a worker says that it grants, then looks at the gates; the
// caller raised a gate, then looks whether x grants; both sequentially consistent, so one of
// the two sees the other), and waits for the writes ahead it took.
void TakeBackFrom(Daemon::Connection* x, Handle* h, BlockPool& pool) {
  wire::Channel& ch = *x->channel.load();
  WaitForWorker([&] { return x->granting.load(std::memory_order_seq_cst) == 0; });
  // Likewise with the client: it says that it posts, then takes a credit.
  ch.credit.exchange(0, std::memory_order_seq_cst);
  if (!wire::WaitUntil(
          [&] {
            return ch.posting.load(std::memory_order_seq_cst) == 0 ||
                   x->ended.load(std::memory_order_acquire);
          },
          std::chrono::milliseconds(wire::kPeerSilenceMillis))) {
    Cut(x);
  }
  // Every write ahead is in the ring now; wait until the worker took them all and each holds
  // the handle. (A head that a client scribbled ends its worker.)
  const uint32_t head = ch.head.load(std::memory_order_acquire);
  WaitForWorker([&] {
    return static_cast<int32_t>(x->settled.load(std::memory_order_acquire) - head) >= 0 ||
           x->ended.load(std::memory_order_acquire) || x->cut.load(std::memory_order_acquire);
  });
  if (uint32_t n = x->ahead.exchange(0); n != 0 && h != nullptr) h->ReleaseAhead(n);
  // The buffers of the stock that the client did not take go back to the pool (the handle's
  // other operations, reads say, may need them). Each entry goes to whoever moves stockTail
  // past it; a client that scribbled on the channel gets only its own buffers taken.
  const uint32_t filled = x->stockHead.load(std::memory_order_acquire);
  uint32_t tail = ch.stockTail.load(std::memory_order_acquire);
  while (tail != filled && filled - tail <= wire::kStockSlots) {
    const uint32_t index = ch.stock[tail % wire::kStockSlots];
    if (!ch.stockTail.compare_exchange_weak(tail, tail + 1, std::memory_order_acq_rel)) continue;
    if (h != nullptr && index < pool.count()) (void)h->ReleaseBuffer(pool.Data(index));
    ++tail;
  }
}

int32_t Daemon::Hold(Connection* self) {
  HandleLinks& l = *self->links;
  l.gate.fetch_add(1, std::memory_order_seq_cst);
  std::shared_ptr<Handle> h = engine_->FindHandle(self->handle.load());
  std::lock_guard lock(l.mu);
  // The client of `self` waits for the answer of this operation: its ring holds nothing after
  // it, so its worker (this thread) counts as settled too.
  int32_t failed = OXL_OK;
  for (Connection* x : l.all) {
    TakeBackFrom(x, h.get(), engine_->pool());
    if (int32_t e = x->aheadError.exchange(OXL_OK); e != OXL_OK && failed == OXL_OK) failed = e;
  }
  return failed;
}

void Daemon::TakeBack(Connection* self, Handle& h) {
  HandleLinks& l = *self->links;
  l.nearEnd.store(true, std::memory_order_seq_cst);
  // This worker's client may be putting writes ahead into the ring while it waits for room:
  // this worker must not wait for the lock (another worker that holds it may be waiting for
  // this ring). Whoever holds it takes everything back from every connection already.
  std::unique_lock lock(l.mu, std::try_to_lock);
  if (!lock.owns_lock()) return;
  for (Connection* x : l.all) {
    if (x != self) {
      TakeBackFrom(x, &h, engine_->pool());
    } else {
      // This worker answered its client already, which may be putting writes ahead into the
      // ring behind the request in hand: they are taken later with the room granted, and
      // the rest goes back at the connection's next ordinary write (the client has no credit
      // left then, so every write ahead came before it).
      self->channel.load()->credit.exchange(0, std::memory_order_seq_cst);
    }
  }
}

void Daemon::Grant(Connection* c, AfterReply* after) {
  std::shared_ptr<Handle> h = std::move(after->grant);
  wire::Channel& ch = *c->channel.load();
  bool granted = false;
  int32_t refused = OXL_OK;
  c->granting.store(1, std::memory_order_seq_cst);
  if (c->links->gate.load(std::memory_order_seq_cst) == 0 &&
      !c->links->nearEnd.load(std::memory_order_seq_cst)) {
    refused = h->ReserveAhead(after->stream, after->blocks, kAheadMargin);
    if (refused == OXL_OK) {
      c->ahead.fetch_add(after->blocks, std::memory_order_relaxed);
      ch.creditStream.store(after->stream, std::memory_order_relaxed);
      ch.credit.fetch_add(after->blocks, std::memory_order_seq_cst);
      granted = true;
    }
  }
  c->granting.store(0, std::memory_order_seq_cst);
  if (refused == OXL_E_TAPE_FULL) TakeBack(c, *h);
  if (!granted) return;
  // Buffers for the writes granted and the next grant's, as far as the stock has room: the
  // client does not wait for a buffer while it has credit.
  BlockPool& pool = engine_->pool();
  uint32_t head = c->stockHead.load(std::memory_order_relaxed);
  while (head - ch.stockTail.load(std::memory_order_acquire) < wire::kStockSlots) {
    void* buffer = nullptr;
    if (!h->GetFreeBuffer(&buffer).ok()) break;
    ch.stock[head % wire::kStockSlots] = pool.IndexOf(buffer);
    c->stockHead.store(++head, std::memory_order_release);
    ch.stockHead.store(head, std::memory_order_release);
  }
}

}  // namespace tapeengine
