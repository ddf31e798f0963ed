// POSIX form of the small-file services.
#include "platform/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

int OpenRetrying(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int CloseKeepingError(int fd, int error) {
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

// 0 when `fd` is a regular file, with its identity in *id; else the errno to report.
int Identify(int fd, FileIdentity* id) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  *id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return 0;
}

}  // namespace

int CreateEmptyFile(const char* path, bool replace, FileIdentity* made) {
  if (replace && ::unlink(path) != 0 && errno != ENOENT) return errno;
  // O_NONBLOCK: a FIFO at the name does not hold the open (it is refused as no regular file).
  int fd = OpenRetrying(path, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK);
  if (fd < 0) return errno;
  return CloseKeepingError(fd, Identify(fd, made));
}

int AppendToFile(const char* path, std::string_view bytes, FileIdentity* expected) {
  int fd = OpenRetrying(path, O_WRONLY | O_APPEND | O_NONBLOCK);
  bool made = false;
  if (fd < 0 && errno == ENOENT) {
    // Removed since the last line: made again, never over a name someone took meanwhile (a
    // link planted there is not followed either).
    fd = OpenRetrying(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NONBLOCK);
    made = fd >= 0;
  }
  if (fd < 0) return errno;
  FileIdentity now;
  int error = Identify(fd, &now);
  if (error == 0 && made) {
    *expected = now;
  } else if (error == 0 && (now.device != expected->device || now.inode != expected->inode)) {
    error = ESTALE;
  }
  const char* p = bytes.data();
  size_t left = error == 0 ? bytes.size() : 0;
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
