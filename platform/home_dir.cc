// The home held by its descriptor: openat2 beneath it, or a walk of O_NOFOLLOW opens.
#include "platform/home_dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "platform/engine_home.h"

namespace platform {
namespace {

// The components of a name below a directory, or false (errno set) for one that is empty,
// absolute or steps out of the directory or in place ("..", ".", "a//b").
bool SplitName(std::string_view name, std::vector<std::string>* parts) {
  // An empty name gets the error that open itself gives for one.
  if (name.empty()) {
    errno = ENOENT;
    return false;
  }
  if (name.front() == '/') {
    errno = EXDEV;
    return false;
  }
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view part = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The test is on the text alone: "own/../own/file" fails at its second part although it would
    // end inside the directory. A trailing slash fails too, as "a/" has an empty last part.
    if (part.empty() || part == "." || part == "..") {
      errno = EXDEV;
      return false;
    }
    parts->emplace_back(part);
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

int OpenBeneathByComponents(int dirfd, std::string_view name, int flags, mode_t mode) {
  std::vector<std::string> parts;
  if (!SplitName(name, &parts)) return -1;
  UniqueFd held;  // the directory walked into last, when not `dirfd`
  int at = dirfd;
  // The last component is left for the final openat, which uses the caller's flags. A name of one
  // component skips the loop and is opened right in dirfd.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // O_NOFOLLOW with O_DIRECTORY: a link here is ENOTDIR or ELOOP, never entered.
    int next = RetryOnEintr([&] {
      return ::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (next < 0) return -1;
    // The previous directory is let go only now, because the openat above still needed it as its
    // base.
    held.reset(next);
    at = next;
  }
  return RetryOnEintr(
      [&] { return ::openat(at, parts.back().c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode); });
}

int OpenBeneath(int dirfd, std::string_view name, int flags, mode_t mode) {
  // Set once the kernel says it has no openat2 (or a filter refuses it as unknown).
  static std::atomic<bool> noOpenat2{false};
  // Relaxed order is enough: the flag guards no other data, and a thread that sees it late makes
  // one more failing call.
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    std::vector<std::string> parts;
    // The parts are not used here; the split runs for its refusals. RESOLVE_BENEATH alone would
    // accept "own/../own/file", which the component walk refuses.
    if (!SplitName(name, &parts)) return -1;
    // The system call needs a terminated string, which a string_view does not promise.
    const std::string path(name);
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    int tries = 0;
    // EINTR is retried without limit; the sixteenth EAGAIN ends the loop and goes to the caller as
    // the error.
    do {
      fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
      // EAGAIN: a rename raced the lookup; the kernel asks to try again.
    } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++tries < 16)));
    // Only ENOSYS leads on to the walk. Another error, such as ELOOP for a link, is the kernel's
    // answer about this name and is returned as it is.
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    noOpenat2.store(true, std::memory_order_relaxed);
  }
  return OpenBeneathByComponents(dirfd, name, flags, mode);
}

Result<HomeDir> HomeDir::Open(const std::string& path, std::string_view what) {
  const std::string named = std::string(what) + " " + path;
  // Opened with O_RDONLY and not O_PATH, because Sync calls fsync on this descriptor and fsync
  // fails with EBADF on an O_PATH one.
  int fd = RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return PosixError("open " + named, errno);
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PosixError("check " + named, errno);
  if (Status s = CheckPrivateStat(st, path, what); !s.ok()) return s;
  return HomeDir(path, std::move(owned));
}

Result<UniqueFd> HomeDir::OpenAt(std::string_view name, int flags, mode_t mode,
                                 std::string_view what) const {
  int fd = OpenBeneath(fd_.get(), name, flags, mode);
  if (fd < 0) return PosixError(std::string(what) + " " + PathOf(name), errno);
  return UniqueFd(fd);
}

// For "cartridges/drive1-0.cart", parent becomes a descriptor of "cartridges" and base
// "drive1-0.cart". For a name without a slash, parent is left as it came, so callers pass an empty
// one and ParentFd then picks the home's descriptor.
Status HomeDir::ParentOf(std::string_view name, UniqueFd* parent, std::string* base) const {
  const size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // The callers hand base straight to calls such as unlinkat and renameat, which do not go through
  // OpenBeneath, so a step out of the directory has to be refused here.
  if (last.empty() || last == "." || last == "..") {
    return PosixError("use " + PathOf(name), EXDEV);
  }
  *base = std::string(last);
  if (slash == std::string_view::npos) return Status();
  int fd = OpenBeneath(fd_.get(), name.substr(0, slash), O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return PosixError("open directory " + PathOf(name.substr(0, slash)), errno);
  parent->reset(fd);
  return Status();
}

Status HomeDir::StatAt(std::string_view name, struct stat* st) const {
  UniqueFd parent;
  std::string base;
  if (Status s = ParentOf(name, &parent, &base); !s.ok()) return s;
  if (::fstatat(ParentFd(parent), base.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
    return PosixError("stat " + PathOf(name), errno);
  }
  return Status();
}

Status HomeDir::UnlinkAt(std::string_view name) const {
  UniqueFd parent;
  std::string base;
  if (Status s = ParentOf(name, &parent, &base); !s.ok()) return s;
  // With flags 0 a directory at the name is not removed but reported as an error. A missing parent
  // directory is an error too, from ParentOf; only the last component may be absent.
  if (::unlinkat(ParentFd(parent), base.c_str(), 0) != 0 && errno != ENOENT) {
    return PosixError("remove " + PathOf(name), errno);
  }
  return Status();
}

Status HomeDir::RenameAt(std::string_view from, std::string_view to) const {
  UniqueFd fromParent, toParent;
  std::string fromBase, toBase;
  if (Status s = ParentOf(from, &fromParent, &fromBase); !s.ok()) return s;
  if (Status s = ParentOf(to, &toParent, &toBase); !s.ok()) return s;
  if (::renameat(ParentFd(fromParent), fromBase.c_str(), ParentFd(toParent), toBase.c_str()) != 0) {
    return PosixError("rename " + PathOf(from) + " to " + PathOf(to), errno);
  }
  return Status();
}

Status HomeDir::MakeDirAt(std::string_view name, mode_t mode, std::string_view what) const {
  UniqueFd parent;
  std::string base;
  if (Status s = ParentOf(name, &parent, &base); !s.ok()) return s;
  // Remembers who made the directory: one that was already there keeps its mode and is only
  // checked.
  const bool made = ::mkdirat(ParentFd(parent), base.c_str(), mode) == 0;
  if (!made && errno != EEXIST) return PosixError("create directory " + PathOf(name), errno);
  // EEXIST also covers a link or a plain file at the name; this open fails on both.
  auto dir = OpenAt(name, O_RDONLY | O_DIRECTORY, 0, "open " + std::string(what));
  if (!dir.ok()) return dir.error();
  // The mode is applied exactly, whatever the umask.
  if (made && ::fchmod(dir->get(), mode) != 0) return PosixError("chmod " + PathOf(name), errno);
  struct stat st {};
  if (::fstat(dir->get(), &st) != 0) return PosixError("check " + PathOf(name), errno);
  return CheckPrivateStat(st, PathOf(name), what);
}

Status HomeDir::Sync() const {
  if (RetryOnEintr([&] { return ::fsync(fd_.get()); }) != 0) {
    return PosixError("fsync directory " + path_, errno);
  }
  return Status();
}

Result<UniqueFd> HomeDir::CreateNewAt(std::string_view name, int flags, mode_t mode) const {
  if (Status s = UnlinkAt(name); !s.ok()) return s;
  int fd = OpenBeneath(fd_.get(), name, flags | O_CREAT | O_EXCL, mode);
  if (fd >= 0) return UniqueFd(fd);
  // Saved first, since building the message may change errno.
  const int err = errno;
  if (err == EEXIST) {
    return Status(ErrorCode::kIoError,
                  "create " + PathOf(name) +
                      ": refused, another writer made it between its removal and its creation",
                  err);
  }
  return PosixError("create " + PathOf(name), err);
}

Result<std::string> HomeDir::ReadPrivateFileAt(std::string_view name, std::string_view what,
                                               size_t max_bytes) const {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO.
  auto fd = OpenAt(name, O_RDONLY | O_NONBLOCK, 0, "open " + std::string(what));
  if (!fd.ok()) return fd.error();
  return ReadPrivateFd(fd->get(), PathOf(name), what, max_bytes);
}

Status HomeDir::ReplaceFileAt(std::string_view name, std::string_view temp, std::string_view data,
                              mode_t mode) const {
  struct stat old {};
  // A failed stat is no error here, as the name may not exist yet; mode then stays as passed. With
  // an old file of 0640 and a mode of 0600, the new file gets 0640.
  if (StatAt(name, &old).ok() && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
  auto fd = CreateNewAt(temp, O_WRONLY, mode);
  if (!fd.ok()) return fd.error();
  const std::string tempPath = PathOf(temp);
  // The umask may have narrowed the mode at creation; the replaced file keeps its own.
  if (::fchmod(fd->get(), mode) != 0) return PosixError("chmod " + tempPath, errno);
  if (Status s = WriteAllFd(fd->get(), data, tempPath); !s.ok()) return s;
  // The data must be on disk before the rename, or a crash of the host could leave the name on an
  // incomplete file.
  if (RetryOnEintr([&] { return ::fsync(fd->get()); }) != 0) {
    return PosixError("fsync " + tempPath, errno);
  }
  fd->reset();
  // A return before this point leaves the old file in place, and perhaps the temporary, which
  // CreateNewAt removes next time.
  if (Status s = RenameAt(temp, name); !s.ok()) return s;
  const size_t slash = name.rfind('/');
  // The rename is a change to the directory, so that is flushed as well: the home for "state",
  // "cartridges" for a name below it. An error from here on is reported although the new content
  // is already in place.
  if (slash == std::string_view::npos) return Sync();
  auto dir = OpenAt(name.substr(0, slash), O_RDONLY | O_DIRECTORY, 0, "open directory");
  if (!dir.ok()) return dir.error();
  if (RetryOnEintr([&] { return ::fsync(dir->get()); }) != 0) {
    return PosixError("fsync directory " + PathOf(name.substr(0, slash)), errno);
  }
  return Status();
}

}  // namespace platform
