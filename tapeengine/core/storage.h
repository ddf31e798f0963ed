// The storage the engine keeps its cartridge files (and magazines.state) on: files opened by
// path, written and read at offsets, synced, cut. POSIX in products, wrapped with faults in tests.
// Contracts: a Storage and its files are safe from many threads at once (positioned I/O, no
// shared file offset). Failures are Status values made from errno in one place (OXL_E_IO with
// the file, the operation and the errno); EINTR and short transfers never reach the caller.
// The block path (WriteAt, ReadAt, StartWriteback) allocates nothing and copies nothing on
// success: context strings are built only when a call fails.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tapeengine/core/status.h"

namespace platform {
class HomeDir;
}

namespace tapeengine {

// One open file; closed when destroyed. Never shares a file position between calls.
class StorageFile {
 public:
  explicit StorageFile(std::string path) : path_(std::move(path)) {}
  virtual ~StorageFile() = default;
  StorageFile(const StorageFile&) = delete;
  StorageFile& operator=(const StorageFile&) = delete;

  const std::string& path() const { return path_; }

  // Writes every byte of the vectors at `offset`, or fails; a failed write may have written
  // any prefix of them.
  virtual Status WriteAt(uint64_t offset, std::span<const iovec> iov) = 0;
  // Reads exactly the bytes of the vectors at `offset`; a file that ends first is
  // OXL_E_MEDIA_ERROR (the record runs past its end).
  virtual Status ReadAt(uint64_t offset, std::span<const iovec> iov) const = 0;
  // Makes the data written so far durable (fdatasync). After a failure the kernel may have
  // dropped the unsynced data: a later success does not bring it back.
  virtual Status Sync() = 0;
  virtual Status Truncate(uint64_t size) = 0;
  virtual Status Size(uint64_t* size) const = 0;
  // Asks the disk to start writing the range out now, without waiting; a hint that may fail
  // silently (a later Sync reports what matters).
  virtual void StartWriteback(uint64_t offset, uint64_t bytes) = 0;

  Status WriteAt(uint64_t offset, const void* data, size_t size) {
    const iovec v{const_cast<void*>(data), size};
    return WriteAt(offset, std::span<const iovec>(&v, 1));
  }
  Status ReadAt(uint64_t offset, void* data, size_t size) const {
    const iovec v{data, size};
    return ReadAt(offset, std::span<const iovec>(&v, 1));
  }

 private:
  const std::string path_;
};

class Storage {
 public:
  enum class OpenMode {
    kRead,       // an existing file, read only
    kReadWrite,  // an existing file
    kCreate,     // created read-write (mode 0600), emptied when it exists
    // Created read-write (mode 0600) with O_EXCL, for a temporary: whatever was left at the
    // name (a crashed writer's file, a link: the name itself, never its target) is removed
    // first; a file made there meanwhile by another writer is refused (OXL_E_IO, EEXIST).
    kCreateNew,
  };

  virtual ~Storage() = default;

  // A missing file is OXL_E_IO like every other failure; Exists tells the two cases apart.
  // A link at `path` is refused (OXL_E_IO, ELOOP), never followed.
  virtual Status Open(const std::string& path, OpenMode mode,
                      std::unique_ptr<StorageFile>* out) = 0;
  virtual Status Exists(const std::string& path, bool* exists) = 0;
  // Replaces `to` by `from` in one step (durable only once the directory is synced).
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Removes the file `path` (a link: the link itself); a missing file is no error.
  virtual Status Remove(const std::string& path) = 0;
  // Makes the names in directory `dir` durable: a file created in it, renamed into it or
  // removed from it before the call survives a crash of the host once it returns.
  virtual Status SyncDir(const std::string& dir) = 0;
};

// The directory part of `path` ("a/b/c.cart" -> "a/b"; "c" -> ".").
std::string DirectoryOf(const std::string& path);

// Replaces the file `path` by one that holds `data`, in one step even across a crash of the
// host: a temporary beside it (`path` + ".new", made anew) is written and synced, renamed over
// it, and the directory synced. The one way the engine replaces a file.
Status ReplaceFile(Storage& storage, const std::string& path, std::string_view data);

// The storage of the host's file system, by path (what a tool given a path uses). Stateless;
// lives as long as the process.
Storage& PosixStorage();

// The storage of one home held open: paths must lie below home.path() and are resolved
// relative to the home's descriptor, never following a link in any component below the home
// (a link is refused, OXL_E_IO with ELOOP or ENOTDIR); a path elsewhere is refused
// (OXL_E_INVALID_ARGUMENT). Renaming the home's path later changes nothing. `home` is not
// owned and must outlive the storage and every file it opened.
std::unique_ptr<Storage> NewHomeStorage(const platform::HomeDir& home);

}  // namespace tapeengine
