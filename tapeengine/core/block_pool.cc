// Block pool: mmap'ed region, Treiber stack with a tag against reuse races.
#include "tapeengine/core/block_pool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tapeengine {

Status BlockPool::Create(uint32_t count, std::unique_ptr<BlockPool>* out) {
  if (count == 0) return Error(OXL_E_INVALID_ARGUMENT, "block pool of no buffers");
  size_t bytes = size_t{count} * kBufferSize;
  // A memfd, so that a daemon can hand the very buffers to its clients.
  // Sealed at its size: a client that was handed it cannot shrink it under the engine.
  int fd = ::memfd_create("tapeengine-blocks", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return PosixError("create block pool memory", errno);
  if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    int err = errno;
    ::close(fd);
    return PosixError("size and seal block pool memory of " + std::to_string(bytes) + " bytes",
                      err);
  }
  // Populated now: the first blocks of the first session do not pay for the pages.
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (p == MAP_FAILED) {
    int err = errno;
    ::close(fd);
    return PosixError("map block pool", err);
  }
  out->reset(new BlockPool(static_cast<uint8_t*>(p), bytes, count, fd));
  return Status();
}

BlockPool::BlockPool(uint8_t* base, size_t bytes, uint32_t count, int fd)
    : fd_(fd),
      base_(base),
      bytes_(bytes),
      count_(count),
      next_(new std::atomic<uint32_t>[count]),
      owner_(new std::atomic<uint32_t>[count]),
      pins_(new std::atomic<uint32_t>[count]),
      head_(kNone),
      free_(0) {
  for (uint32_t i = 0; i < count; ++i) {
    owner_[i].store(kFree, std::memory_order_relaxed);
    pins_[i].store(0, std::memory_order_relaxed);
  }
  for (uint32_t i = count; i > 0; --i) Push(i - 1);
}

BlockPool::~BlockPool() {
  ::munmap(base_, bytes_);
  ::close(fd_);
}

void BlockPool::Push(uint32_t index) {
  uint64_t head = head_.load(std::memory_order_relaxed);
  for (;;) {
    next_[index].store(static_cast<uint32_t>(head), std::memory_order_relaxed);
    uint64_t want = ((head >> 32) + 1) << 32 | index;
    if (head_.compare_exchange_weak(head, want, std::memory_order_release,
                                    std::memory_order_relaxed)) {
      break;
    }
  }
  free_.fetch_add(1, std::memory_order_relaxed);
}

uint32_t BlockPool::Acquire(uint32_t owner) {
  uint64_t head = head_.load(std::memory_order_acquire);
  for (;;) {
    uint32_t index = static_cast<uint32_t>(head);
    if (index == kNone) return kNone;
    uint32_t next = next_[index].load(std::memory_order_relaxed);
    uint64_t want = ((head >> 32) + 1) << 32 | next;
    if (head_.compare_exchange_weak(head, want, std::memory_order_acquire,
                                    std::memory_order_acquire)) {
      free_.fetch_sub(1, std::memory_order_relaxed);
      owner_[index].store(owner, std::memory_order_release);
      return index;
    }
  }
}

bool BlockPool::Transfer(uint32_t index, uint32_t from, uint32_t to) {
  if (index >= count_) return false;
  return owner_[index].compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

bool BlockPool::Release(uint32_t index, uint32_t owner) {
  if (!Transfer(index, owner, kFree)) return false;
  Push(index);
  return true;
}

uint32_t BlockPool::PinnedCount() const {
  uint32_t n = 0;
  for (uint32_t i = 0; i < count_; ++i) n += owner_[i].load(std::memory_order_relaxed) == kPinned;
  return n;
}

uint32_t BlockPool::IndexOf(const void* p) const {
  auto* b = static_cast<const uint8_t*>(p);
  if (b < base_ || b >= base_ + bytes_) return kNone;
  size_t off = static_cast<size_t>(b - base_);
  if (off % kBufferSize != 0) return kNone;
  return static_cast<uint32_t>(off / kBufferSize);
}

}  // namespace tapeengine
