// Read-only views of POSIX shared memory objects that another process publishes, mapped at a
// preferred address when it is free. Views are move-only owners; loads are safe from any
// thread while another process writes the object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/posix_error.h"
#include "platform/posix_file.h"

namespace platform {

// The object's name in the system's shared memory namespace: "/" + name, with the value of
// the environment variable TRT_SHM_NAMESPACE put before the name when it is set, so that
// tests and the daemons they start keep their objects apart from everyone else's.
std::string SharedMemoryPath(std::string_view name);

// Opens the existing object `name` (see SharedMemoryPath) for reading; never creates it.
Result<UniqueFd> OpenSharedMemoryReadOnly(std::string_view name);

class SharedMemoryView {
 public:
  SharedMemoryView() = default;
  SharedMemoryView(SharedMemoryView&& other) noexcept;
  SharedMemoryView& operator=(SharedMemoryView&& other) noexcept;
  SharedMemoryView(const SharedMemoryView&) = delete;
  SharedMemoryView& operator=(const SharedMemoryView&) = delete;
  ~SharedMemoryView();

  const void* data() const { return data_; }
  size_t size() const { return size_; }
  // The 32-bit word at `offset` (a multiple of 4, offset + 4 <= size) as it is now; another
  // process may change it at any moment (a relaxed atomic load).
  uint32_t Load32(size_t offset) const {
    return __atomic_load_n(
        reinterpret_cast<const uint32_t*>(static_cast<const char*>(data_) + offset),
        __ATOMIC_RELAXED);
  }

 private:
  friend Result<SharedMemoryView> MapSharedMemoryReadOnly(const UniqueFd&, size_t, uintptr_t, int,
                                                          uintptr_t);
  SharedMemoryView(void* data, size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;
  size_t size_ = 0;
};

// Maps the first `size` bytes of the object read-only: at preferred + k * step for k from 0
// while k < attempts, taking no address that is already in use (MAP_FIXED_NOREPLACE), then
// anywhere. kInvalidArgument when the object is smaller than `size` (reading past its end
// would kill the reader).
Result<SharedMemoryView> MapSharedMemoryReadOnly(const UniqueFd& fd, size_t size,
                                                 uintptr_t preferred, int attempts, uintptr_t step);

}  // namespace platform
