// One tape service handle of this process: the daemon session with its client name, its block
// pool mapped from the memfd the daemon sent at the greeting, and the connections of the
// threads that use it. A thread takes a connection on its first use of the handle, so each
// connection has one caller at a time and its replies go straight to it: one that a thread
// before it left (the first one is the greeting's), else it attaches a new one. A thread that
// ends leaves its connections to the threads after it, so threads that come and go (a batch
// of streams after another) do not pile up connections and daemon workers for the handle's
// life.
// Thread safety: every member is safe from many threads.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "tapeengine/client/link.h"
#include "tapeengine/client/read_ahead.h"

namespace tapeengine::client {

// The handle's block buffers as mapped here, unmapped when they go: buffers first .. first +
// buffers - 1 of the daemon's pool, the only ones it hands this handle.
class PoolMapping {
 public:
  PoolMapping(uint8_t* base, uint32_t buffers, uint32_t first)
      : base_(base), buffers_(buffers), first_(first) {}
  PoolMapping(PoolMapping&& other) noexcept
      : base_(other.base_), buffers_(other.buffers_), first_(other.first_) {
    other.base_ = nullptr;
  }
  PoolMapping(const PoolMapping&) = delete;
  PoolMapping& operator=(const PoolMapping&) = delete;
  ~PoolMapping() {
    if (base_ != nullptr) ::munmap(base_, size_t{buffers_} * OXL_BLOCK_SIZE);
  }

  uint32_t buffers() const { return buffers_; }
  // Where buffer `index` of the pool is among the handle's, buffers() when it is none of them.
  uint32_t Slot(uint32_t index) const {
    return index - first_ < buffers_ ? index - first_ : buffers_;
  }
  void* Buffer(uint32_t index) const {
    const uint32_t slot = Slot(index);
    return slot < buffers_ ? base_ + size_t{slot} * OXL_BLOCK_SIZE : nullptr;
  }
  uint32_t Index(const void* p) const {
    auto* b = static_cast<const uint8_t*>(p);
    if (b < base_ || b >= base_ + size_t{buffers_} * OXL_BLOCK_SIZE) return wire::kNoIndex;
    const size_t off = static_cast<size_t>(b - base_);
    return off % OXL_BLOCK_SIZE == 0 ? first_ + static_cast<uint32_t>(off / OXL_BLOCK_SIZE)
                                     : wire::kNoIndex;
  }

 private:
  uint8_t* base_;
  const uint32_t buffers_;
  const uint32_t first_;
};

class ClientHandle {
 public:
  // Takes the greeting's connection. `serial` is the handle's number in this process.
  ClientHandle(std::string socketPath, Connection first, PoolMapping pool, uint32_t daemonId,
               uint64_t token, uint64_t serial);

  // The calling thread's link to the daemon; null when no connection could be made (the
  // daemon is gone).
  Link* ThisThread();
  // Takes back `link` from a thread that no longer uses it, for the next thread.
  void Leave(const Link& link);
  // Ends every connection: the daemon's workers, asleep on the channels, see the end at once.
  void Shutdown();

  const PoolMapping& pool() const { return pool_; }
  // The buffers the caller holds, as the daemon counts them for this handle.
  void Hold(uint32_t index) {  // one of the handle's buffers (pool().Buffer(index) not null)
    const uint32_t slot = pool_.Slot(index);
    held_[slot / 64].fetch_or(uint64_t{1} << (slot % 64), std::memory_order_relaxed);
  }
  bool Drop(uint32_t index) {  // false when the caller does not hold it
    const uint32_t slot = pool_.Slot(index);
    if (slot >= pool_.buffers()) return false;
    const uint64_t bit = uint64_t{1} << (slot % 64);
    return held_[slot / 64].fetch_and(~bit, std::memory_order_relaxed) & bit;
  }
  // The free buffer count the daemon told last.
  std::atomic<uint32_t> lastFree{0};

  ReadAheadQueues& readAhead() { return readAhead_; }
  // Gives back, over `link`, the buffers released here and not yet told to the daemon and
  // every block read ahead and not taken. `wait` false: queues busy in another thread (or
  // `skip`) are left alone.
  void GiveBack(Link* link, bool wait, const ReadAhead* skip = nullptr);
  // Notes a released buffer; tells the daemon once kReleaseBatch have gathered.
  void Release(Link* link, uint32_t index);

 private:
  // Attaches a new connection of this handle (the daemon's Attach); false when it fails.
  bool Attach(Link* out);

  const std::string socketPath_;
  PoolMapping pool_;
  const uint32_t daemonId_;
  const uint64_t token_;
  const uint64_t serial_;
  std::vector<std::atomic<uint64_t>> held_;
  ReadAheadQueues readAhead_;

  std::mutex mu_;
  std::list<Connection> connections_;  // guarded by mu_; the first is the greeting's
  std::vector<Link> left_;             // guarded by mu_: links that no thread uses

  std::mutex releaseMu_;
  uint32_t released_[wire::kReleaseBatch];  // guarded by releaseMu_
  uint32_t releasedCount_ = 0;              // guarded by releaseMu_
};

}  // namespace tapeengine::client
