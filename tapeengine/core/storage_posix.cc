// The storage of the host's file system, by path or below a home held by its descriptor:
// positioned I/O over owned descriptors. EINTR is retried and short transfers are finished
// here only.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/home_dir.h"
#include "platform/posix_file.h"
#include "tapeengine/core/storage.h"

namespace tapeengine {
namespace {

// Two Storage back ends share one file class here: the first hands paths to the system calls as
// they are, the second strips the home's prefix and works relative to the home's descriptor.
// Opening turns a mode into open(2) flags, and for a new file clears the name first, then wraps
// the descriptor in a file object that closes it. Reads and writes go through one loop that
// carries on until the whole vector list is done. ReplaceFile builds on this interface alone, so
// it works with either back end, and its order of write, sync, rename and directory sync is what
// makes a replacement survive a crash.
std::string At(uint64_t offset) { return " at " + std::to_string(offset); }

// One pwritev/preadv over at most IOV_MAX vectors, EINTR retried.
ssize_t Transfer(bool write, int fd, std::span<const iovec> iov, uint64_t offset) {
  // A longer list is cut, not refused, and the caller sees it as a short transfer. With an IOV_MAX
  // of 1024, 2500 vectors take at least three calls: 1024, 1024 and 452.
  const int count = static_cast<int>(std::min<size_t>(iov.size(), IOV_MAX));
  ssize_t n;
  do {
    n = write ? ::pwritev(fd, iov.data(), count, static_cast<off_t>(offset))
              : ::preadv(fd, iov.data(), count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

class PosixFile final : public StorageFile {
 public:
  PosixFile(std::string path, platform::UniqueFd fd)
      : StorageFile(std::move(path)), fd_(std::move(fd)) {}

  Status WriteAt(uint64_t offset, std::span<const iovec> iov) override {
    return TransferAll(true, offset, iov);
  }

  Status ReadAt(uint64_t offset, std::span<const iovec> iov) const override {
    return TransferAll(false, offset, iov);
  }

  // fdatasync flushes the data and the metadata needed to read it back, such as a grown length,
  // but may leave out timestamps.
  Status Sync() override {
    int r;
    do {
      r = ::fdatasync(fd_.get());
    } while (r != 0 && errno == EINTR);
    return r == 0 ? Status() : PosixError("sync " + path(), errno);
  }

  Status Truncate(uint64_t size) override {
    int r;
    do {
      r = ::ftruncate(fd_.get(), static_cast<off_t>(size));
    } while (r != 0 && errno == EINTR);
    return r == 0 ? Status()
                  : PosixError("truncate " + path() + " to " + std::to_string(size), errno);
  }

  Status Size(uint64_t* size) const override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return PosixError("stat " + path(), errno);
    *size = static_cast<uint64_t>(st.st_size);
    return Status();
  }

  // Only a hint that starts writing dirty pages early, so that a later Sync has less to wait for.
  // The result is dropped because durability rests on Sync alone.
  void StartWriteback(uint64_t offset, uint64_t bytes) override {
    (void)::sync_file_range(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(bytes),
                            SYNC_FILE_RANGE_WRITE);
  }

 private:
  // The vectors stay unchanged: a transfer that stops inside one finishes that one on its own
  // and goes on with the rest of the list.
  Status TransferAll(bool write, uint64_t offset, std::span<const iovec> iov) const {
    size_t skip = 0;  // bytes of iov[0] done already
    while (!iov.empty()) {
      // Empty vectors at the front are dropped before the call. A list of nothing but empty ones
      // would transfer 0 bytes and be taken below for the end of the file.
      if (skip == 0 && iov[0].iov_len == 0) {
        iov = iov.subspan(1);
        continue;
      }
      ssize_t n;
      if (skip == 0) {
        n = Transfer(write, fd_.get(), iov, offset);
      } else {
        // The rest is never empty, since skip is always less than iov[0].iov_len when it is not 0.
        const iovec rest{static_cast<char*>(iov[0].iov_base) + skip, iov[0].iov_len - skip};
        n = Transfer(write, fd_.get(), std::span<const iovec>(&rest, 1), offset);
      }
      if (n < 0) return PosixError((write ? "write " : "read ") + path() + At(offset), errno);
      // At least one byte was asked for, so 0 from a read means the end of the file. For a write
      // it has to end the loop, which would otherwise repeat the same call without progress.
      if (n == 0) {
        if (write) return Error(OXL_E_IO, "write " + path() + At(offset) + ": nothing written");
        return Error(OXL_E_MEDIA_ERROR,
                     "read " + path() + At(offset) + ": record runs past the end of the file");
      }
      offset += static_cast<uint64_t>(n);
      // Adding skip counts from the start of iov[0] again. Take vectors of 100, 50 and 200 bytes
      // and n = 130: the first is dropped, 30 is left and becomes skip. The next call moves the
      // other 20 bytes of the second, done is 20 + 30 = 50, that vector is dropped too, and skip
      // is 0 for the third.
      size_t done = static_cast<size_t>(n) + skip;
      skip = 0;
      while (!iov.empty() && done >= iov[0].iov_len) {
        done -= iov[0].iov_len;
        iov = iov.subspan(1);
      }
      skip = done;
    }
    return Status();
  }

  const platform::UniqueFd fd_;
};

// The open(2) flags of a mode (O_CLOEXEC and O_NOFOLLOW besides) and the word for its error.
int FlagsOf(Storage::OpenMode mode, const char** what) {
  // A link at a cartridge's name (or magazines.state's) is refused, never followed.
  int flags = O_CLOEXEC | O_NOFOLLOW;
  *what = "open ";
  switch (mode) {
    case Storage::OpenMode::kRead:
      flags |= O_RDONLY;
      break;
    case Storage::OpenMode::kReadWrite:
      flags |= O_RDWR;
      break;
    case Storage::OpenMode::kCreate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      *what = "create ";
      break;
    // O_EXCL makes the open fail with EEXIST if the name exists, so the caller has to unlink it
    // first. Unlike kCreate, which empties the existing file in place, this yields a new file, and
    // descriptors open on the old one keep its contents.
    case Storage::OpenMode::kCreateNew:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      *what = "create ";
      break;
  }
  return flags;
}

// fsync of a directory's descriptor, which it closes.
Status SyncAndClose(int fd, const std::string& dir) {
  // Closes the descriptor on both outcomes. The returned Status is built before this destructor
  // runs, so the close cannot disturb the errno it reports.
  const platform::UniqueFd owned(fd);
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? Status() : PosixError("sync directory " + dir, errno);
}

// The error of a kCreateNew that found a file made at the name after it was cleared.
Status Raced(const std::string& path) {
  return Error(OXL_E_IO, "create " + path +
                             ": refused, another writer made it between its removal and its "
                             "creation (errno " +
                             std::to_string(EEXIST) + ")");
}

class PosixFileStorage final : public Storage {
 public:
  Status Open(const std::string& path, OpenMode mode, std::unique_ptr<StorageFile>* out) override {
    const char* what;
    const int flags = FlagsOf(mode, &what);
    // A name that is already absent is fine; any other failure stops here, before a file is
    // created.
    if (mode == OpenMode::kCreateNew && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return PosixError("remove " + path, errno);
    }
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
      return mode == OpenMode::kCreateNew && errno == EEXIST ? Raced(path)
                                                             : PosixError(what + path, errno);
    *out = std::make_unique<PosixFile>(path, platform::UniqueFd(fd));
    return Status();
  }

  Status Exists(const std::string& path, bool* exists) override {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      *exists = true;
      return Status();
    }
    // Only ENOENT means absent. Other errors, such as a directory that may not be searched, are
    // reported, and *exists is then left unset.
    if (errno != ENOENT) return PosixError("stat " + path, errno);
    *exists = false;
    return Status();
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (std::rename(from.c_str(), to.c_str()) != 0) return PosixError("replace " + to, errno);
    return Status();
  }

  // Removing a file that is not there succeeds, so the call can be repeated.
  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PosixError("remove " + path, errno);
    return Status();
  }

  Status SyncDir(const std::string& dir) override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return PosixError("open directory " + dir, errno);
    return SyncAndClose(fd, dir);
  }
};

// Paths below the home, resolved from its descriptor.
class HomeFileStorage final : public Storage {
 public:
  // Keeps a reference to the home, which must therefore outlive this storage.
  explicit HomeFileStorage(const platform::HomeDir& home)
      : home_(home), prefix_(home.path() + "/") {}

  Status Open(const std::string& path, OpenMode mode, std::unique_ptr<StorageFile>* out) override {
    std::string_view name;
    if (Status s = Below(path, &name); !s.ok()) return s;
    const char* what;
    const int flags = FlagsOf(mode, &what);
    if (mode == OpenMode::kCreateNew) {
      if (platform::Status ps = home_.UnlinkAt(name); !ps.ok()) {
        return PosixError("remove " + path, ps.sys_errno());
      }
    }
    const int fd = platform::OpenBeneath(home_.fd(), name, flags, 0600);
    if (fd < 0)
      return mode == OpenMode::kCreateNew && errno == EEXIST ? Raced(path)
                                                             : PosixError(what + path, errno);
    *out = std::make_unique<PosixFile>(path, platform::UniqueFd(fd));
    return Status();
  }

  Status Exists(const std::string& path, bool* exists) override {
    std::string_view name;
    if (Status s = Below(path, &name); !s.ok()) return s;
    // A link counts as there (opening it is refused); a link above the name is an error.
    struct stat st;
    if (platform::Status ps = home_.StatAt(name, &st); !ps.ok()) {
      if (ps.sys_errno() != ENOENT) return PosixError("stat " + path, ps.sys_errno());
      *exists = false;
      return Status();
    }
    *exists = true;
    return Status();
  }

  Status Rename(const std::string& from, const std::string& to) override {
    std::string_view fromName, toName;
    if (Status s = Below(from, &fromName); !s.ok()) return s;
    if (Status s = Below(to, &toName); !s.ok()) return s;
    if (platform::Status ps = home_.RenameAt(fromName, toName); !ps.ok()) {
      return PosixError("replace " + to, ps.sys_errno());
    }
    return Status();
  }

  Status Remove(const std::string& path) override {
    std::string_view name;
    if (Status s = Below(path, &name); !s.ok()) return s;
    if (platform::Status ps = home_.UnlinkAt(name); !ps.ok()) {
      return PosixError("remove " + path, ps.sys_errno());
    }
    return Status();
  }

  Status SyncDir(const std::string& dir) override {
    // The home itself has no name below its prefix and Below would refuse it, so it is synced
    // through its own descriptor. This is the case ReplaceFile reaches for a file directly in the
    // home.
    if (dir == home_.path()) {
      if (platform::Status ps = home_.Sync(); !ps.ok()) {
        return PosixError("sync directory " + dir, ps.sys_errno());
      }
      return Status();
    }
    std::string_view name;
    if (Status s = Below(dir, &name); !s.ok()) return s;
    const int fd = platform::OpenBeneath(home_.fd(), name, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return PosixError("open directory " + dir, errno);
    return SyncAndClose(fd, dir);
  }

 private:
  // The name of `path` below the home.
  Status Below(const std::string& path, std::string_view* name) const {
    // The prefix ends in a slash, so with a home of /srv/a the path /srv/ab/x is refused. The size
    // test also refuses the bare prefix, which would leave an empty name.
    if (path.size() <= prefix_.size() || path.compare(0, prefix_.size(), prefix_) != 0) {
      return Error(OXL_E_INVALID_ARGUMENT, "open " + path + ": not in the home " + home_.path());
    }
    *name = std::string_view(path).substr(prefix_.size());
    return Status();
  }

  const platform::HomeDir& home_;
  const std::string prefix_;
};

}  // namespace

// Gives "." for "a", "/" for "/a" and "/a" for "/a/b", so the result can always be opened as a
// directory.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Until the rename, a failure leaves the old file at path untouched. It may leave the .new file
// behind, which the next call clears through kCreateNew. The temporary name sits in the same
// directory, so the rename stays within one directory and a single directory sync covers it.
Status ReplaceFile(Storage& storage, const std::string& path, std::string_view data) {
  const std::string temp = path + ".new";
  {
    std::unique_ptr<StorageFile> file;
    if (Status s = storage.Open(temp, Storage::OpenMode::kCreateNew, &file); !s.ok()) return s;
    if (Status s = file->WriteAt(0, data.data(), data.size()); !s.ok()) return s;
    // On the disk before it takes the name: a crash after the rename finds the whole file,
    // never an empty one.
    if (Status s = file->Sync(); !s.ok()) return s;
  }
  if (Status s = storage.Rename(temp, path); !s.ok()) return s;
  // The rename itself survives a crash only once the directory is synced.
  return storage.SyncDir(DirectoryOf(path));
}

Storage& PosixStorage() {
  // Built on first use, which the language makes thread-safe, and shared by all callers; the class
  // holds no state of its own.
  static PosixFileStorage storage;
  return storage;
}

std::unique_ptr<Storage> NewHomeStorage(const platform::HomeDir& home) {
  return std::make_unique<HomeFileStorage>(home);
}

}  // namespace tapeengine
