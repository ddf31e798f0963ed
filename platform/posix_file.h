// File helpers over POSIX: an owned descriptor, whole-file reads, atomic replacement and an
// exclusive writers' lock. Every call retries EINTR and reports failures as Status values.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/posix_error.h"

namespace platform {

// Owns one file descriptor and closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; `what` names the file in the error ("open key store").
Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode, std::string_view what);

// The whole content of a file. kNotFound when it does not exist; kCorrupt, before anything is
// read, when it holds more than `max_bytes`.
Result<std::string> ReadWholeFile(const std::string& path, size_t max_bytes = SIZE_MAX);

// The whole content of a file of the engine's home: a link at `path` is refused, never
// followed (ELOOP), and so is anything but a regular file, a file of another user and one that
// group or others may write (kPermissionDenied naming `what`, the path and its mode).
// kNotFound when it does not exist.
Result<std::string> ReadPrivateFile(const std::string& path, std::string_view what,
                                    size_t max_bytes = SIZE_MAX);
// The same checks and read on a descriptor opened already (the file at `path`).
Result<std::string> ReadPrivateFd(int fd, const std::string& path, std::string_view what,
                                  size_t max_bytes = SIZE_MAX);

// Writes all of `data` to `fd` (the file at `path`, for the error).
Status WriteAllFd(int fd, std::string_view data, const std::string& path);

// Replaces `path` with `data` so that a reader sees either the old or the new content, never
// a mix, whatever moment the writer dies at (for a tool's own files by path; the files of the
// engine's home go through HomeDir::ReplaceFileAt): the data goes to `temp_path` (same directory),
// is flushed to disk, renamed over `path`, and the directory is flushed. `temp_path` is made
// anew (whatever was left at its name is removed first; a link put there meanwhile makes the
// creation fail, it is never followed). The new file gets the
// mode of the file it replaces, or `mode` when there was none. The caller must keep other
// writers of the same `temp_path` out (see FileLock).
Status ReplaceFileAtomically(const std::string& path, const std::string& temp_path,
                             std::string_view data, mode_t mode);

// Creates `path` and its missing parents with `mode`. Existing directories are left as they are.
Status MakeDirectories(const std::string& path, mode_t mode);

// An exclusive lock held on a lock file (flock) until destruction. Locks between processes
// and between threads alike (each lock opens its own descriptor). The kernel drops the lock
// when its holder dies, so a killed writer never leaves the lock taken.
class FileLock {
 public:
  // Creates the lock file when missing (mode 0600) and waits until the lock is free.
  static Result<FileLock> Exclusive(const std::string& lock_path);
  // The same on a lock file opened already (the file at `lock_path`, for the error).
  static Result<FileLock> Exclusive(UniqueFd fd, const std::string& lock_path);
  // Exclusive without waiting: kIoError with errno EWOULDBLOCK while another holds it.
  static Result<FileLock> TryExclusive(const std::string& lock_path);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it releases the lock
};

// The directory part of `path` ("." when it has none).
std::string DirectoryOf(const std::string& path);

}  // namespace platform
