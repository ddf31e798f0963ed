// The pool of 64 KiB block buffers: one contiguous shared mapping of a memfd addressed by index
// (a daemon passes the memfd to its clients), a lock-free free list and an owner word per buffer.
// Thread safety: every member is safe from many threads; no call allocates.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tapeengine/core/status.h"

namespace tapeengine {

class BlockPool {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kPinned = 0xFFFFFFFEu;  // owner while the engine writes the block
  static constexpr size_t kBufferSize = OXL_BLOCK_SIZE;

  static Status Create(uint32_t count, std::unique_ptr<BlockPool>* out);
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // Takes a free buffer for `owner` (nonzero); kNone when every buffer is in use.
  uint32_t Acquire(uint32_t owner);
  // Moves a buffer from one owner to another; false (nothing changed) if `from` does not own it.
  bool Transfer(uint32_t index, uint32_t from, uint32_t to);
  // Gives a buffer back to the pool; false (nothing changed) if `owner` does not own it.
  bool Release(uint32_t index, uint32_t owner);

  // A buffer owned by kPinned goes back to the pool when its last pin is dropped.
  void Pin(uint32_t index) { pins_[index].fetch_add(1, std::memory_order_relaxed); }
  void Unpin(uint32_t index) {
    if (pins_[index].fetch_sub(1, std::memory_order_acq_rel) == 1) Release(index, kPinned);
  }

  uint8_t* Data(uint32_t index) const { return base_ + size_t{index} * kBufferSize; }
  // The index of a pointer to the start of one of the buffers, else kNone.
  uint32_t IndexOf(const void* p) const;
  uint32_t count() const { return count_; }
  uint32_t FreeCount() const { return free_.load(std::memory_order_relaxed); }
  // The mapping and the memfd it maps (owned by the pool), for a daemon to share.
  const void* base() const { return base_; }
  size_t bytes() const { return bytes_; }
  int fd() const { return fd_; }
  // Buffers neither free nor held by a handle: blocks on their way to a cartridge.
  uint32_t PinnedCount() const;

 private:
  BlockPool(uint8_t* base, size_t bytes, uint32_t count, int fd);
  void Push(uint32_t index);

  const int fd_;
  uint8_t* const base_;
  const size_t bytes_;
  const uint32_t count_;
  std::unique_ptr<std::atomic<uint32_t>[]> next_;   // free-list links
  std::unique_ptr<std::atomic<uint32_t>[]> owner_;  // kFree or the owner's id
  std::unique_ptr<std::atomic<uint32_t>[]> pins_;   // holders of a kPinned buffer
  alignas(64) std::atomic<uint64_t> head_;          // (tag << 32) | index of the top
  alignas(64) std::atomic<uint32_t> free_;
};

}  // namespace tapeengine
