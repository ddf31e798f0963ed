// Positioned whole-buffer I/O with EINTR and short transfers handled in one place.
#include "tapeengine/core/posix_file.h"

#include <cerrno>

namespace tapeengine {

namespace {

// Moves the vector list past `done` bytes.
void Advance(iovec*& iov, int& count, size_t done) {
  // With >= a vector that was filled exactly is dropped too, along with empty ones behind it: 10
  // bytes done over vectors of 4, 6 and 8 bytes leave only the 8.
  while (count > 0 && done >= iov->iov_len) {
    done -= iov->iov_len;
    ++iov;
    --count;
  }
  if (count > 0) {
    // The caller's own array is edited here, so its vectors no longer describe the whole buffer
    // once a transfer has begun.
    iov->iov_base = static_cast<char*>(iov->iov_base) + done;
    iov->iov_len -= done;
  }
}

}  // namespace

Status PwritevAll(int fd, iovec* iov, int count, uint64_t offset, const std::string& what) {
  while (count > 0) {
    ssize_t n = ::pwritev(fd, iov, count, static_cast<off_t>(offset));
    if (n < 0) {
      // Nothing moved, so offset and vectors still fit and the same call is repeated.
      if (errno == EINTR) continue;
      return PosixError(what, errno);
    }
    offset += static_cast<uint64_t>(n);
    Advance(iov, count, static_cast<size_t>(n));
  }
  return Status();
}

Status PreadvAll(int fd, iovec* iov, int count, uint64_t offset, const std::string& what) {
  while (count > 0) {
    ssize_t n = ::preadv(fd, iov, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError(what, errno);
    }
    // Zero bytes would leave count unchanged and the loop would never end.
    if (n == 0) return Error(OXL_E_MEDIA_ERROR, what + ": record runs past the end of the file");
    offset += static_cast<uint64_t>(n);
    Advance(iov, count, static_cast<size_t>(n));
  }
  return Status();
}

Status PreadAll(int fd, void* buf, size_t size, uint64_t offset, const std::string& what) {
  iovec iov{buf, size};
  return PreadvAll(fd, &iov, 1, offset, what);
}

}  // namespace tapeengine
