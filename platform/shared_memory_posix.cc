// Shared memory views over shm_open and mmap.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "platform/shared_memory.h"

namespace platform {

// Finds, opens and maps the shared memory of another process for reading. The name becomes a path,
// the path a descriptor, and the descriptor, once its object proves large enough, a mapping owned
// by one view. A null data pointer marks a view that owns nothing, so a move clears its source and
// each mapping is unmapped once.
std::string SharedMemoryPath(std::string_view name) {
  std::string path = "/";
  if (const char* ns = std::getenv("TRT_SHM_NAMESPACE")) path += ns;
  path += name;
  return path;
}

Result<UniqueFd> OpenSharedMemoryReadOnly(std::string_view name) {
  const std::string path = SharedMemoryPath(name);
  int fd = RetryOnEintr([&] { return ::shm_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0); });
  if (fd < 0) return PosixError("open shared memory " + path, errno);
  return UniqueFd(fd);
}

SharedMemoryView::SharedMemoryView(SharedMemoryView&& other) noexcept
    : data_(other.data_), size_(other.size_) {
  // Left set, this pointer would let the source's destructor unmap pages the new view still uses.
  other.data_ = nullptr;
  other.size_ = 0;
}

SharedMemoryView& SharedMemoryView::operator=(SharedMemoryView&& other) noexcept {
  if (this != &other) {
    // The old mapping must go before its address and size are overwritten, since nothing else
    // holds them.
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

SharedMemoryView::~SharedMemoryView() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

Result<SharedMemoryView> MapSharedMemoryReadOnly(const UniqueFd& fd, size_t size,
                                                 uintptr_t preferred, int attempts,
                                                 uintptr_t step) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return PosixError("stat shared memory", errno);
  // The sign is tested first because a negative size cast to uint64_t would pass as a huge one.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) < size) {
    return Status(ErrorCode::kInvalidArgument,
                  "shared memory object holds " + std::to_string(st.st_size) + " bytes, " +
                      std::to_string(size) + " needed",
                  EINVAL);
  }
  for (int k = 0; k < attempts; ++k) {
    void* want = reinterpret_cast<void*>(preferred + static_cast<uintptr_t>(k) * step);
    void* p = ::mmap(want, size, PROT_READ, MAP_SHARED | MAP_FIXED_NOREPLACE, fd.get(), 0);
    // Whatever the error, the next step is tried; a lasting one also fails the mmap after the
    // loop, which reports it.
    if (p == MAP_FAILED) continue;
    // A kernel that does not know the flag takes it as a hint and may map elsewhere.
    if (p == want) return SharedMemoryView(p, size);
    ::munmap(p, size);
  }
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) return PosixError("map shared memory", errno);
  return SharedMemoryView(p, size);
}

}  // namespace platform
