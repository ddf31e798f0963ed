// RawReadQueue over liburing: fixed buffers and a fixed file when the kernel takes them.
#include <fcntl.h>
#include <liburing.h>
#include <sys/mman.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/posix_file.h"
#include "platform/raw_read_queue.h"

namespace platform {
namespace {

// Anonymous memory for all buffers of the queue, committed before the clock starts so that
// the first reads do not fault pages in. The area is aligned to and asked for in huge pages
// where the kernel gives them (transparent huge pages in "madvise" mode): a buffer in one
// physically contiguous page is one segment for the block device, where a buffer of 4 KiB
// pages is up to 256 of them, which the device's segment limit splits into several requests.
// Without huge pages the buffers are ordinary page-aligned memory.
class BufferArea {
 public:
  BufferArea() = default;
  BufferArea(const BufferArea&) = delete;
  BufferArea& operator=(const BufferArea&) = delete;
  ~BufferArea() {
    if (mapping_ != nullptr) ::munmap(mapping_, mapped_);
  }
  Status Allocate(size_t bytes) {
    if (bytes > SIZE_MAX - 2 * kHugePage) return PosixError("allocate read buffers", ENOMEM);
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    const size_t mapped = rounded + kHugePage;  // room to align the start
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return PosixError("allocate read buffers", errno);
    mapping_ = p;
    mapped_ = mapped;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
    base_ = reinterpret_cast<uint8_t*>(start);
    ::madvise(base_, rounded, MADV_HUGEPAGE);  // a hint: refused where there are none
#ifdef MADV_POPULATE_WRITE
    if (::madvise(base_, rounded, MADV_POPULATE_WRITE) == 0) return Status();
    if (errno == ENOMEM) return PosixError("allocate read buffers", ENOMEM);
#endif
    // Older kernels: fault every page in by writing it.
    for (size_t i = 0; i < rounded; i += 4096) reinterpret_cast<volatile uint8_t*>(base_)[i] = 0;
    return Status();
  }
  uint8_t* base() const { return base_; }

 private:
  static constexpr size_t kHugePage = size_t{2} << 20;

  void* mapping_ = nullptr;
  size_t mapped_ = 0;
  uint8_t* base_ = nullptr;
};

class IoUringReadQueue final : public RawReadQueue {
 public:
  ~IoUringReadQueue() override {
    if (ring_ready_) io_uring_queue_exit(&ring_);
  }

  Status Open(const std::string& path) override {
    Result<UniqueFd> fd = OpenFile(path, O_RDONLY | O_DIRECT, 0, "open " + path);
    if (!fd.ok()) return fd.error();
    fd_ = std::move(*fd);
    return Status();
  }

  Status CreateRing(uint32_t slots) override {
    // The submission ring need not hold every slot (Queue submits when it is full); the
    // completion ring must, or completions would be dropped.
    // One thread submits and reaps, and only reaps while it waits: completions are finished
    // in that thread when it asks for them rather than by interrupting it (kernels from 6.1;
    // older ones refuse the flags and get the plain ring).
    const unsigned entries = slots < kMaxSubmitEntries ? slots : kMaxSubmitEntries;
    int r = -EINVAL;
    for (unsigned flags : {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN, 0u}) {
      struct io_uring_params params {};
      params.flags = IORING_SETUP_CQSIZE | flags;
      params.cq_entries = slots;
      r = io_uring_queue_init_params(entries, &ring_, &params);
      if (r != -EINVAL) break;
    }
    if (r < 0) return PosixError("create io_uring", -r);
    ring_ready_ = true;
    const int fds[1] = {fd_.get()};
    fixed_file_ = io_uring_register_files(&ring_, fds, 1) == 0;
    return Status();
  }

  Status AllocateBuffers(uint32_t slots, size_t chunk_bytes) override {
    if (chunk_bytes != 0 && slots > SIZE_MAX / chunk_bytes) {
      return PosixError("allocate read buffers", ENOMEM);
    }
    Status s = area_.Allocate(slots * chunk_bytes);
    if (!s.ok()) return s;
    chunk_bytes_ = chunk_bytes;
    iov_.resize(slots);
    for (uint32_t i = 0; i < slots; ++i) iov_[i] = {area_.base() + i * chunk_bytes, chunk_bytes};
    // Registration pins the pages; a kernel that refuses (locked memory limit) still reads
    // into the same buffers, unregistered.
    fixed_buffers_ = io_uring_register_buffers(&ring_, iov_.data(), slots) == 0;
    return Status();
  }

  void Queue(uint32_t slot, uint64_t offset) override {
    struct io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    while (sqe == nullptr) {
      // The submission ring is full: start what it holds; a refusal shows at the next Submit.
      if (io_uring_submit(&ring_) < 0) pending_error_ = true;
      sqe = io_uring_get_sqe(&ring_);
    }
    const int fd = fixed_file_ ? 0 : fd_.get();
    void* buffer = iov_[slot].iov_base;
    const unsigned len = static_cast<unsigned>(chunk_bytes_);
    if (fixed_buffers_) {
      io_uring_prep_read_fixed(sqe, fd, buffer, len, offset, static_cast<int>(slot));
    } else {
      io_uring_prep_read(sqe, fd, buffer, len, offset);
    }
    if (fixed_file_) sqe->flags |= IOSQE_FIXED_FILE;
    io_uring_sqe_set_data64(sqe, slot);
  }

  int Submit() override {
    if (pending_error_) return -EIO;
    int r;
    do {
      r = io_uring_submit(&ring_);
    } while (r == -EINTR);
    return r < 0 ? r : 0;
  }

  int Reap(RawCompletion* out, int max) override {
    struct io_uring_cqe* cqe = nullptr;
    int r;
    do {
      r = io_uring_wait_cqe(&ring_, &cqe);
    } while (r == -EINTR);
    if (r < 0) return r;
    int n = 0;
    unsigned head;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      if (n == max) break;
      out[n].slot = static_cast<uint32_t>(io_uring_cqe_get_data64(cqe));
      out[n].result = cqe->res;
      ++n;
    }
    io_uring_cq_advance(&ring_, static_cast<unsigned>(n));
    return n;
  }

 private:
  static constexpr unsigned kMaxSubmitEntries = 4096;

  UniqueFd fd_;
  struct io_uring ring_ {};
  bool ring_ready_ = false;
  bool fixed_file_ = false;
  bool fixed_buffers_ = false;
  bool pending_error_ = false;
  BufferArea area_;
  size_t chunk_bytes_ = 0;
  std::vector<struct iovec> iov_;
};

}  // namespace

std::unique_ptr<RawReadQueue> MakeIoUringReadQueue() {
  return std::make_unique<IoUringReadQueue>();
}

}  // namespace platform
