// The pool of 64 KiB block buffers, in slices: each handle leases a slice of its own, is handed
// buffers of that slice only, and the slice's memory is a memfd of its own, made afresh for
// every lease. A daemon hands a client the memfd of its handle's slice alone, so no client can
// reach the blocks of another handle, nor those its slice held for a handle before. All slices
// lie in one reserved range of this process, so a buffer has one index (slice * perSlice + i)
// and one address, as in a pool of one piece.
// Thread safety: every member is safe from many threads. Acquire, Transfer, Release, Pin and
// Unpin allocate nothing and take no lock (a lock-free free list per slice, an owner word per
// buffer); Lease and EndLease take the pool's lock and make or drop a slice's memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "tapeengine/core/status.h"

namespace tapeengine {

class BlockPool {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kPinned = 0xFFFFFFFEu;  // owner while the engine writes the block
  static constexpr size_t kBufferSize = OXL_BLOCK_SIZE;

  // `slices` slices of `perSlice` buffers each. Only the address range is reserved here: a
  // slice gets memory when it is leased, the pages of its first `warm` buffers at once (those
  // a slice hands out first and again: what a handle uses, unless its blocks pile up on their
  // way to the cartridges), the rest as they are first used.
  static Status Create(uint32_t slices, uint32_t perSlice, uint32_t warm,
                       std::unique_ptr<BlockPool>* out);
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // Leases a slice whose buffers are all back, with fresh memory that nobody was handed
  // before.
  // OXL_E_TOO_MANY_HANDLES when every slice is leased or still has blocks on their way to a
  // cartridge; the errno of making the memory.
  Status Lease(uint32_t* slice);
  // The slice's holder is gone. Its buffers come back as the blocks in flight are written;
  // the memory is dropped now when all are back, else when it is leased again.
  void EndLease(uint32_t slice);

  // Takes a free buffer of `slice` for `owner` (nonzero); kNone when every one is in use.
  uint32_t Acquire(uint32_t slice, uint32_t owner);
  // Moves a buffer from one owner to another; false (nothing changed) if `from` does not own it.
  bool Transfer(uint32_t index, uint32_t from, uint32_t to);
  // Gives a buffer back to its slice; false (nothing changed) if `owner` does not own it.
  bool Release(uint32_t index, uint32_t owner);

  // A buffer owned by kPinned goes back to its slice when its last pin is dropped.
  void Pin(uint32_t index) { pins_[index].fetch_add(1, std::memory_order_relaxed); }
  void Unpin(uint32_t index) {
    if (pins_[index].fetch_sub(1, std::memory_order_acq_rel) == 1) Release(index, kPinned);
  }

  uint8_t* Data(uint32_t index) const { return base_ + size_t{index} * kBufferSize; }
  // The index of a pointer to the start of one of the buffers, else kNone.
  uint32_t IndexOf(const void* p) const;
  uint32_t count() const { return slices_ * perSlice_; }
  uint32_t perSlice() const { return perSlice_; }
  uint32_t warm() const { return warm_; }
  uint32_t SliceOf(uint32_t index) const { return index / perSlice_; }
  uint32_t FirstOf(uint32_t slice) const { return slice * perSlice_; }
  // The memfd of a leased slice (owned by the pool), for a daemon to hand to the slice's
  // client; it maps buffers FirstOf(slice) on.
  int SliceFd(uint32_t slice) const;
  // Buffers not in use: of one slice, and of the whole pool.
  uint32_t FreeCount(uint32_t slice) const {
    return slice_[slice].free.load(std::memory_order_relaxed);
  }
  uint32_t FreeCount() const;
  // Buffers neither free nor held by a handle: blocks on their way to a cartridge. Of one
  // slice, and of the whole pool.
  uint32_t PinnedCount(uint32_t slice) const;
  uint32_t PinnedCount() const;

 private:
  // One slice's free list, on cache lines of its own: handles do not share them.
  struct alignas(64) Slice {
    std::atomic<uint64_t> head{kNone};  // (tag << 32) | index of the top
    std::atomic<uint32_t> free{0};
    int fd = -1;          // guarded by leaseMu_: its memory, -1 while it has none
    bool leased = false;  // guarded by leaseMu_
  };

  BlockPool(uint8_t* base, uint32_t slices, uint32_t perSlice, uint32_t warm);
  void Push(uint32_t index);
  size_t SliceBytes() const { return size_t{perSlice_} * kBufferSize; }
  // Gives `slice` new memory (fresh: true) or none, in place of what it had; leaseMu_ held.
  Status Remap(uint32_t slice, bool fresh);

  uint8_t* const base_;
  const uint32_t slices_;
  const uint32_t perSlice_;
  const uint32_t warm_;
  std::unique_ptr<Slice[]> slice_;
  std::unique_ptr<std::atomic<uint32_t>[]> next_;   // free-list links
  std::unique_ptr<std::atomic<uint32_t>[]> owner_;  // kFree or the owner's id
  std::unique_ptr<std::atomic<uint32_t>[]> pins_;   // holders of a kPinned buffer
  mutable std::mutex leaseMu_;
};

}  // namespace tapeengine
