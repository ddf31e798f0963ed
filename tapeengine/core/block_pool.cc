// Block pool: a reserved address range whose slices get memfd memory of their own while leased,
// and a Treiber stack per slice with a tag against reuse races.
#include "tapeengine/core/block_pool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace tapeengine {

Status BlockPool::Create(uint32_t slices, uint32_t perSlice, uint32_t warm,
                         std::unique_ptr<BlockPool>* out) {
  if (slices == 0 || perSlice == 0)
    return Error(OXL_E_INVALID_ARGUMENT, "block pool of no buffers");
  const size_t bytes = size_t{slices} * perSlice * kBufferSize;
  // Address room only: no memory, nothing counted against the commit limit.
  void* p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    return PosixError("reserve " + std::to_string(bytes) + " bytes for the block pool", errno);
  }
  out->reset(new BlockPool(static_cast<uint8_t*>(p), slices, perSlice, std::min(warm, perSlice)));
  return Status();
}

BlockPool::BlockPool(uint8_t* base, uint32_t slices, uint32_t perSlice, uint32_t warm)
    : base_(base),
      slices_(slices),
      perSlice_(perSlice),
      warm_(warm),
      slice_(new Slice[slices]),
      next_(new std::atomic<uint32_t>[size_t{slices} * perSlice]),
      owner_(new std::atomic<uint32_t>[size_t{slices} * perSlice]),
      pins_(new std::atomic<uint32_t>[size_t{slices} * perSlice]) {
  for (uint32_t i = 0; i < count(); ++i) {
    owner_[i].store(kFree, std::memory_order_relaxed);
    pins_[i].store(0, std::memory_order_relaxed);
  }
  // Pushed from the top, so a slice hands out its first buffers first: a handle that uses a
  // few touches the memory of a few.
  for (uint32_t i = count(); i > 0; --i) Push(i - 1);
}

BlockPool::~BlockPool() {
  ::munmap(base_, size_t{slices_} * SliceBytes());
  for (uint32_t s = 0; s < slices_; ++s) {
    if (slice_[s].fd >= 0) ::close(slice_[s].fd);
  }
}

Status BlockPool::Remap(uint32_t slice, bool fresh) {
  Slice& s = slice_[slice];
  uint8_t* at = base_ + slice * SliceBytes();
  const size_t bytes = SliceBytes();
  int fd = -1;
  if (fresh) {
    // Sealed at its size: a client that was handed it cannot shrink it under the engine.
    fd = ::memfd_create("tapeengine-blocks", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return PosixError("create block memory", errno);
    if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0 ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0 ||
        ::mmap(at, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      return PosixError("make block memory of " + std::to_string(bytes) + " bytes", err);
    }
    // The pages of the buffers handed out first, now: the first blocks of a session do not
    // wait for them. A kernel without MADV_POPULATE_WRITE makes them on first use instead.
    (void)::madvise(at, size_t{warm_} * kBufferSize, MADV_POPULATE_WRITE);
  } else if (::mmap(at, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
                    -1, 0) == MAP_FAILED) {
    return PosixError("drop block memory", errno);
  }
  // The old memory goes once nobody maps it: a client that kept its mapping keeps only what
  // it was handed, which no handle uses any more.
  if (s.fd >= 0) ::close(s.fd);
  s.fd = fd;
  return Status();
}

Status BlockPool::Lease(uint32_t* slice) {
  std::lock_guard lock(leaseMu_);
  for (uint32_t s = 0; s < slices_; ++s) {
    if (slice_[s].leased || slice_[s].free.load(std::memory_order_acquire) != perSlice_) continue;
    if (Status st = Remap(s, true); !st.ok()) return st;
    slice_[s].leased = true;
    *slice = s;
    return Status();
  }
  return Error(OXL_E_TOO_MANY_HANDLES, "every one of the " + std::to_string(slices_) +
                                           " slices of block buffers is in use");
}

void BlockPool::EndLease(uint32_t slice) {
  std::lock_guard lock(leaseMu_);
  slice_[slice].leased = false;
  // Blocks still on their way to a cartridge keep the memory until it is leased again.
  if (slice_[slice].free.load(std::memory_order_acquire) == perSlice_) (void)Remap(slice, false);
}

int BlockPool::SliceFd(uint32_t slice) const {
  std::lock_guard lock(leaseMu_);
  return slice_[slice].fd;
}

void BlockPool::Push(uint32_t index) {
  Slice& s = slice_[SliceOf(index)];
  uint64_t head = s.head.load(std::memory_order_relaxed);
  for (;;) {
    next_[index].store(static_cast<uint32_t>(head), std::memory_order_relaxed);
    uint64_t want = ((head >> 32) + 1) << 32 | index;
    if (s.head.compare_exchange_weak(head, want, std::memory_order_release,
                                     std::memory_order_relaxed)) {
      break;
    }
  }
  s.free.fetch_add(1, std::memory_order_release);
}

uint32_t BlockPool::Acquire(uint32_t slice, uint32_t owner) {
  Slice& s = slice_[slice];
  uint64_t head = s.head.load(std::memory_order_acquire);
  for (;;) {
    uint32_t index = static_cast<uint32_t>(head);
    if (index == kNone) return kNone;
    uint32_t next = next_[index].load(std::memory_order_relaxed);
    uint64_t want = ((head >> 32) + 1) << 32 | next;
    if (s.head.compare_exchange_weak(head, want, std::memory_order_acquire,
                                     std::memory_order_acquire)) {
      s.free.fetch_sub(1, std::memory_order_relaxed);
      owner_[index].store(owner, std::memory_order_release);
      return index;
    }
  }
}

bool BlockPool::Transfer(uint32_t index, uint32_t from, uint32_t to) {
  if (index >= count()) return false;
  return owner_[index].compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

bool BlockPool::Release(uint32_t index, uint32_t owner) {
  if (!Transfer(index, owner, kFree)) return false;
  Push(index);
  return true;
}

uint32_t BlockPool::FreeCount() const {
  uint32_t n = 0;
  for (uint32_t s = 0; s < slices_; ++s) n += FreeCount(s);
  return n;
}

uint32_t BlockPool::PinnedCount(uint32_t slice) const {
  uint32_t n = 0;
  for (uint32_t i = FirstOf(slice); i < FirstOf(slice) + perSlice_; ++i) {
    n += owner_[i].load(std::memory_order_relaxed) == kPinned;
  }
  return n;
}

uint32_t BlockPool::PinnedCount() const {
  uint32_t n = 0;
  for (uint32_t s = 0; s < slices_; ++s) {
    if (FreeCount(s) != perSlice_) n += PinnedCount(s);
  }
  return n;
}

uint32_t BlockPool::IndexOf(const void* p) const {
  auto* b = static_cast<const uint8_t*>(p);
  if (b < base_ || b >= base_ + size_t{slices_} * SliceBytes()) return kNone;
  size_t off = static_cast<size_t>(b - base_);
  if (off % kBufferSize != 0) return kNone;
  return static_cast<uint32_t>(off / kBufferSize);
}

}  // namespace tapeengine
