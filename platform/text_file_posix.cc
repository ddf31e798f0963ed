// POSIX form of the small-file services.
#include "platform/text_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

namespace platform {

namespace {

int OpenRetrying(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int CloseKeepingError(int fd, int error) {
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

}  // namespace

int CreateEmptyFile(const char* path, bool exclusive) {
  int flags = O_RDWR | O_CREAT | (exclusive ? O_EXCL : O_TRUNC);
  int fd = OpenRetrying(path, flags);
  if (fd < 0) return errno;
  return CloseKeepingError(fd, 0);
}

int AppendToFile(const char* path, std::string_view bytes) {
  int fd = OpenRetrying(path, O_WRONLY | O_CREAT | O_APPEND);
  if (fd < 0) return errno;
  int error = 0;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return CloseKeepingError(fd, error);
}

}  // namespace platform
