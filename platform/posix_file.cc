// File helpers over POSIX system calls.
#include "platform/posix_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/engine_home.h"

namespace platform {

// Opens, reads, writes, replaces and locks files through system calls, handing each failure back
// as a Status. OpenFile makes the descriptors and UniqueFd closes them on every return path; move
// assignment closes the target's old descriptor and leaves the source empty. Both kinds of read
// end in ReadBounded, the private one only after checks on the open descriptor.
// ReplaceFileAtomically depends on its order: write, flush, rename, then flush the directory. A
// FileLock is held for as long as its descriptor stays open.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

// The caller must close the returned descriptor; the -1 left behind keeps the destructor from
// closing it too.
int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// Without an argument this only closes. `fd` must not be the descriptor already held, which would
// be closed and then stored.
void UniqueFd::reset(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// O_CLOEXEC keeps the descriptor from leaking into programs started by exec. `mode` matters only
// when `flags` may create the file.
Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode, std::string_view what) {
  int fd = RetryOnEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return PosixError(std::string(what) + " " + path, errno);
  return UniqueFd(fd);
}

// Reads what is left of `fd` (the file at `path`, of `size` bytes by its stat), at most
// `max_bytes` of it.
static Result<std::string> ReadBounded(int fd, const std::string& path, uint64_t size,
                                       size_t max_bytes) {
  auto tooLarge = [&](uint64_t bytes) {
    return Status(ErrorCode::kCorrupt, path + " holds " + std::to_string(bytes) +
                                           " bytes or more, more than the " +
                                           std::to_string(max_bytes) + " it may hold");
  };
  // Refuses early by the reported size; the loop checks again because that size may be stale or 0.
  if (size > max_bytes) return tooLarge(size);
  std::string data;
  char buffer[16384];
  for (;;) {
    ssize_t n = RetryOnEintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0) return PosixError("read " + path, errno);
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (static_cast<size_t>(n) > max_bytes - data.size()) return tooLarge(data.size() + n);
    // Keeps data.size() within max_bytes, so the subtraction above cannot wrap. With a bound of 10
    // and 8 bytes held, a read of 3 is refused because 3 > 2.
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

Result<std::string> ReadWholeFile(const std::string& path, size_t max_bytes) {
  auto fd = OpenFile(path, O_RDONLY, 0, "open");
  if (!fd.ok()) return fd.error();
  struct stat st {};
  // A failed fstat counts as size 0, which leaves the bound to the read loop.
  const uint64_t size = ::fstat(fd->get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return ReadBounded(fd->get(), path, size, max_bytes);
}

Result<std::string> ReadPrivateFile(const std::string& path, std::string_view what,
                                    size_t max_bytes) {
  // O_NOFOLLOW covers only the last part of the path. O_NONBLOCK keeps the open from hanging on a
  // FIFO, which the regular-file check then refuses.
  auto fd = OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, "open " + std::string(what));
  if (!fd.ok()) return fd.error();
  return ReadPrivateFd(fd->get(), path, what, max_bytes);
}

Result<std::string> ReadPrivateFd(int fd, const std::string& path, std::string_view what,
                                  size_t max_bytes) {
  struct stat st {};
  // Looks at the descriptor rather than the path, so the file checked is the file read even if the
  // name is changed meanwhile.
  if (::fstat(fd, &st) != 0) return PosixError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) {
    return Status(ErrorCode::kInvalidArgument,
                  std::string(what) + " " + path + " is not a regular file");
  }
  if (Status s = CheckPrivateStat(st, path, what); !s.ok()) return s;
  return ReadBounded(fd, path, static_cast<uint64_t>(st.st_size), max_bytes);
}

Status WriteAllFd(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // write may take only part of the data: if it takes 4 of 10 bytes, the next round offers the
    // other 6.
    ssize_t n = RetryOnEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return PosixError("write " + path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status();
}

// A rename changes the directory, so the directory needs its own fsync for the new name to survive
// a crash.
static Status SyncDirectory(const std::string& dir) {
  auto fd = OpenFile(dir, O_RDONLY | O_DIRECTORY, 0, "open directory");
  if (!fd.ok()) return fd.error();
  if (RetryOnEintr([&] { return ::fsync(fd->get()); }) != 0) {
    return PosixError("fsync directory " + dir, errno);
  }
  return Status();
}

Status ReplaceFileAtomically(const std::string& path, const std::string& temp_path,
                             std::string_view data, mode_t mode) {
  struct stat old {};
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100640
  // becomes 0640.
  if (::stat(path.c_str(), &old) == 0) mode = old.st_mode & 07777;

  // Clears what an interrupted run left, since O_EXCL below fails on any existing name. unlink
  // removes a link itself, not its target.
  if (::unlink(temp_path.c_str()) != 0 && errno != ENOENT) {
    return PosixError("remove " + temp_path, errno);
  }
  auto fd = OpenFile(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode, "create");
  if (!fd.ok()) return fd.error();
  // The umask may have narrowed the mode at creation; the replaced file keeps its own.
  if (::fchmod(fd->get(), mode) != 0) return PosixError("chmod " + temp_path, errno);
  if (Status s = WriteAllFd(fd->get(), data, temp_path); !s.ok()) return s;
  // The data must reach the disk before the rename, or a crash could leave `path` naming an
  // incomplete file.
  if (RetryOnEintr([&] { return ::fsync(fd->get()); }) != 0) {
    return PosixError("fsync " + temp_path, errno);
  }
  fd->reset();
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    return PosixError("rename " + temp_path + " to " + path, errno);
  }
  // An error from here comes after the rename: `path` already has the new content, but it may not
  // outlast a crash.
  return SyncDirectory(DirectoryOf(path));
}

Status MakeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return Status(ErrorCode::kInvalidArgument, "create directory: empty path");
  struct stat st {};
  // Any stat failure goes on to the creation steps, where mkdir reports a real obstacle such as a
  // denied search.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status();
    return Status(ErrorCode::kInvalidArgument, "create directory " + path + ": not a directory",
                  ENOTDIR);
  }
  std::string parent = DirectoryOf(path);
  // Ends the recursion at "." and "/". For /a/b/c with only /a present, the call for /a/b runs
  // first, then c is made.
  if (parent != path && parent != "." && parent != "/") {
    if (Status s = MakeDirectories(parent, mode); !s.ok()) return s;
  }
  // The mode is applied exactly, whatever the umask, so a new home is really private.
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno == EEXIST) return Status();  // made meanwhile by someone else
    return PosixError("create directory " + path, errno);
  }
  if (::chmod(path.c_str(), mode) != 0) return PosixError("chmod " + path, errno);
  return Status();
}

Result<FileLock> FileLock::Exclusive(const std::string& lock_path) {
  auto fd = OpenFile(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600, "open lock file");
  if (!fd.ok()) return fd.error();
  return Exclusive(std::move(*fd), lock_path);
}

Result<FileLock> FileLock::Exclusive(UniqueFd fd, const std::string& lock_path) {
  // Waits without a time limit. On failure `fd` is closed as it goes out of scope.
  if (RetryOnEintr([&] { return ::flock(fd.get(), LOCK_EX); }) != 0) {
    return PosixError("lock " + lock_path, errno);
  }
  return FileLock(std::move(fd));
}

Result<FileLock> FileLock::TryExclusive(const std::string& lock_path) {
  auto fd = OpenFile(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600, "open lock file");
  if (!fd.ok()) return fd.error();
  // LOCK_NB turns waiting into EWOULDBLOCK; callers tell a busy lock from other failures by
  // sys_errno().
  if (RetryOnEintr([&] { return ::flock(fd->get(), LOCK_EX | LOCK_NB); }) != 0) {
    return PosixError("lock " + lock_path, errno);
  }
  return FileLock(std::move(*fd));
}

// "a/b" gives "a", "b" gives ".", "/b" gives "/", and "a/b/" gives "a/b" because only the last
// slash counts.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace platform
