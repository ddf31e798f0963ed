// File descriptors and whole-buffer positioned I/O for cartridge files, EINTR retried here only.
// UniqueFd owns one descriptor; the functions are safe from many threads on one descriptor.
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tapeengine/status.h"

namespace tapeengine {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes every byte of the vectors at offset, or fails with the context and errno.
Status PwritevAll(int fd, iovec* iov, int count, uint64_t offset, const std::string& what);
// Reads exactly the bytes of the vectors at offset; a short file is OXL_E_MEDIA_ERROR.
Status PreadvAll(int fd, iovec* iov, int count, uint64_t offset, const std::string& what);
Status PreadAll(int fd, void* buf, size_t size, uint64_t offset, const std::string& what);

}  // namespace tapeengine
