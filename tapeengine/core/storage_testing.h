// Tests only: a Storage that wraps another one, records the calls it sees and makes chosen
// calls fail (an errno, a torn write, a crash, the loss of what was never synced).
// Thread safety: safe from many threads; the decisions and the record are taken under one lock,
// the wrapped calls run outside it. It must outlive every file it opened.
#pragma once

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tapeengine/core/storage.h"

namespace tapeengine::testing {

enum class StorageCall {
  kOpen,
  kExists,
  kRename,
  kWrite,
  kRead,
  kSync,
  kTruncate,
  kSize,
  kRemove,
  kSyncDir
};

inline const char* CallName(StorageCall c) {
  switch (c) {
    case StorageCall::kOpen:
      return "open";
    case StorageCall::kExists:
      return "exists";
    case StorageCall::kRename:
      return "rename";
    case StorageCall::kWrite:
      return "write";
    case StorageCall::kRead:
      return "read";
    case StorageCall::kSync:
      return "sync";
    case StorageCall::kTruncate:
      return "truncate";
    case StorageCall::kSize:
      return "size";
    case StorageCall::kRemove:
      return "remove";
    case StorageCall::kSyncDir:
      return "syncdir";
  }
  return "?";
}

class FaultStorage : public Storage {
 public:
  explicit FaultStorage(Storage& base) : base_(base) {}

  // The `nth` call of `kind` from now on (1: the next one) on a file whose path contains
  // `pathPart` fails with `err` and does nothing. Each fault fires once.
  void FailCall(StorageCall kind, int nth, int err, std::string pathPart = "") {
    std::lock_guard lock(mu_);
    faults_.push_back({kind, nth, err, std::move(pathPart), kWhole});
  }
  // The `nth` write from now on to a matching file writes only its first `keep` bytes, then
  // fails with `err`; with err 0 the process "dies" there instead: see Crash.
  void TearWrite(int nth, size_t keep, int err, std::string pathPart = "") {
    std::lock_guard lock(mu_);
    faults_.push_back({StorageCall::kWrite, nth, err, std::move(pathPart), keep});
  }
  // The `nth` call of `kind` from now on on a matching file does not happen: the engine
  // "dies" there (see Crash), before it.
  void CrashAt(StorageCall kind, int nth, std::string pathPart = "") {
    std::lock_guard lock(mu_);
    faults_.push_back({kind, nth, 0, std::move(pathPart), kCrash});
  }
  // The `nth` call of `kind` from now on on a matching file waits, before it does anything,
  // until Resume: a test sees what the engine does meanwhile. WaitPaused returns once a call
  // waits there.
  void PauseAt(StorageCall kind, int nth, std::string pathPart = "") {
    std::lock_guard lock(mu_);
    faults_.push_back({kind, nth, 0, std::move(pathPart), kPause});
  }
  void WaitPaused() {
    std::unique_lock lock(mu_);
    pauseChanged_.wait(lock, [this] { return paused_ > 0; });
  }
  void Resume() {
    std::lock_guard lock(mu_);
    resumed_ = true;
    pauseChanged_.notify_all();
  }
  // From now on every call fails with EIO and touches no file, as if the engine had died:
  // what it does afterwards never reaches the disk.
  void Crash() {
    std::lock_guard lock(mu_);
    crashed_ = true;
  }

  // The calls seen, oldest first: "write drive1-0.cart 4096+65600", "sync drive1-0.cart",
  // with " -> errno N" on those that were made to fail. Files are named without directory.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Calls of `kind` seen on files whose path contains `pathPart`.
  int Count(StorageCall kind, std::string_view pathPart = "") const {
    std::lock_guard lock(mu_);
    const std::string prefix = std::string(CallName(kind)) + " ";
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const auto& c) {
      return c.rfind(prefix, 0) == 0 && c.find(pathPart, prefix.size()) != std::string::npos;
    }));
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  // What a crash of the host leaves of what was written since the last sync that succeeded
  // (a file's length when opened, 0 when created): writeback may have put any of its pages on
  // the disk, in any order. Each 4 KiB page past that length of every file whose path
  // contains `pathPart` is kept or zeroed at random (from `seed`); the length stays. Call it
  // with no file of those open.
  Status ScrambleUnsyncedData(std::string_view pathPart, uint32_t seed) {
    std::map<std::string, uint64_t> synced;
    {
      std::lock_guard lock(mu_);
      synced = synced_;
    }
    uint32_t x = seed * 2654435761u + 1;
    for (const auto& [path, length] : synced) {
      if (path.find(pathPart) == std::string::npos) continue;
      std::unique_ptr<StorageFile> f;
      if (Status s = base_.Open(path, OpenMode::kReadWrite, &f); !s.ok()) return s;
      uint64_t size = 0;
      if (Status s = f->Size(&size); !s.ok()) return s;
      static const std::vector<uint8_t> zeros(4096, 0);
      for (uint64_t at = length / 4096 * 4096; at < size; at += 4096) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        if (x & 1) continue;
        const uint64_t from = std::max(at, length);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(at + 4096, size) - from);
        if (Status s = f->WriteAt(from, zeros.data(), n); !s.ok()) return s;
      }
    }
    return Status();
  }

  // Cuts every file whose path contains `pathPart` back to its length at its last sync that
  // succeeded through this storage (its length when opened, 0 when created): what a host
  // crash leaves after a failed sync. Call it with no file of those open.
  Status DropUnsyncedData(std::string_view pathPart) {
    std::map<std::string, uint64_t> synced;
    {
      std::lock_guard lock(mu_);
      synced = synced_;
    }
    for (const auto& [path, length] : synced) {
      if (path.find(pathPart) == std::string::npos) continue;
      std::unique_ptr<StorageFile> f;
      if (Status s = base_.Open(path, OpenMode::kReadWrite, &f); !s.ok()) return s;
      uint64_t size = 0;
      if (Status s = f->Size(&size); !s.ok()) return s;
      if (size > length) {
        if (Status s = f->Truncate(length); !s.ok()) return s;
      }
    }
    return Status();
  }

  // Names made in a directory (files created, renamed to) since it was last synced: what a
  // crash of the host may take away again. "DIR/NAME", sorted.
  std::vector<std::string> UnsyncedNames() const {
    std::lock_guard lock(mu_);
    return std::vector<std::string>(unsyncedNames_.begin(), unsyncedNames_.end());
  }

  Status Open(const std::string& path, OpenMode mode, std::unique_ptr<StorageFile>* out) override {
    if (Status s = Decide(StorageCall::kOpen, path, ""); !s.ok()) return s;
    bool existed = true;
    if (mode == OpenMode::kCreate && !base_.Exists(path, &existed).ok()) existed = true;
    std::unique_ptr<StorageFile> base;
    if (Status s = base_.Open(path, mode, &base); !s.ok()) return s;
    if (mode == OpenMode::kCreateNew || (mode == OpenMode::kCreate && !existed)) NoteName(path);
    uint64_t size = 0;
    if (mode != OpenMode::kCreate && mode != OpenMode::kCreateNew) {
      if (Status s = base->Size(&size); !s.ok()) return s;
    }
    if (mode != OpenMode::kRead) NoteSynced(path, size, /*first=*/true);
    *out = std::make_unique<File>(this, std::move(base));
    return Status();
  }
  Status Exists(const std::string& path, bool* exists) override {
    if (Status s = Decide(StorageCall::kExists, path, ""); !s.ok()) return s;
    return base_.Exists(path, exists);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    if (Status s = Decide(StorageCall::kRename, from, " " + BaseName(to)); !s.ok()) return s;
    if (Status s = base_.Rename(from, to); !s.ok()) return s;
    NoteName(to);
    // What was synced of the file goes with it to its new name; the old one is gone.
    std::lock_guard lock(mu_);
    if (auto it = synced_.find(from); it != synced_.end()) {
      synced_[to] = it->second;
      synced_.erase(it);
    } else {
      synced_.erase(to);
    }
    return Status();
  }
  Status Remove(const std::string& path) override {
    if (Status s = Decide(StorageCall::kRemove, path, ""); !s.ok()) return s;
    if (Status s = base_.Remove(path); !s.ok()) return s;
    std::lock_guard lock(mu_);
    synced_.erase(path);
    return Status();
  }
  Status SyncDir(const std::string& dir) override {
    if (Status s = Decide(StorageCall::kSyncDir, dir, ""); !s.ok()) return s;
    if (Status s = base_.SyncDir(dir); !s.ok()) return s;
    std::lock_guard lock(mu_);
    const std::string prefix = dir + "/";
    for (auto it = unsyncedNames_.begin(); it != unsyncedNames_.end();) {
      const bool inDir = it->compare(0, prefix.size(), prefix) == 0 &&
                         it->find('/', prefix.size()) == std::string::npos;
      it = inDir ? unsyncedNames_.erase(it) : std::next(it);
    }
    return Status();
  }

 private:
  static constexpr size_t kWhole = SIZE_MAX;
  static constexpr size_t kCrash = SIZE_MAX - 1;
  static constexpr size_t kPause = SIZE_MAX - 2;

  struct Fault {
    StorageCall kind;
    int left;  // calls to go; fires at 1
    int err;
    std::string pathPart;
    size_t keep;  // bytes of a torn write, kWhole for a plain failure
  };

  struct Tear {
    size_t keep = kWhole;  // kWhole: the call goes on whole
    int err = 0;           // 0: the process died there
  };

  // What to do with a call: go on (ok, tear->keep stays kWhole), fail (the status), or tear.
  Status Decide(StorageCall kind, const std::string& path, const std::string& detail,
                Tear* tear = nullptr) {
    std::unique_lock lock(mu_);
    std::string line = std::string(CallName(kind)) + " " + BaseName(path) + detail;
    if (crashed_) {
      calls_.push_back(line + " -> crashed");
      return PosixError(line, EIO);
    }
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->kind != kind || path.find(it->pathPart) == std::string::npos) continue;
      if (--it->left > 0) continue;
      const Fault f = *it;
      faults_.erase(it);
      if (f.keep == kPause) {
        ++paused_;
        pauseChanged_.notify_all();
        pauseChanged_.wait(lock, [this] { return resumed_; });
        --paused_;
        break;  // the call goes on as any other (no other fault is taken with it)
      }
      if (f.keep == kCrash) {
        crashed_ = true;
        calls_.push_back(line + " -> crashed");
        return PosixError(line, EIO);
      }
      if (f.keep != kWhole && tear != nullptr) {
        *tear = {f.keep, f.err};
        if (f.err == 0) crashed_ = true;
        calls_.push_back(line + " torn after " + std::to_string(f.keep) +
                         (f.err == 0 ? " -> crashed" : " -> errno " + std::to_string(f.err)));
        return Status();
      }
      calls_.push_back(line + " -> errno " + std::to_string(f.err));
      return PosixError(line, f.err);
    }
    calls_.push_back(std::move(line));
    return Status();
  }

  void NoteName(const std::string& path) {
    std::lock_guard lock(mu_);
    unsyncedNames_.insert(path);
  }

  void NoteSynced(const std::string& path, uint64_t length, bool first = false) {
    std::lock_guard lock(mu_);
    if (first && synced_.count(path) > 0 && length > synced_[path]) return;
    synced_[path] = length;
  }

  void NoteTruncated(const std::string& path, uint64_t length) {
    std::lock_guard lock(mu_);
    if (auto it = synced_.find(path); it != synced_.end())
      it->second = std::min(it->second, length);
  }

  static std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }

  class File : public StorageFile {
   public:
    File(FaultStorage* owner, std::unique_ptr<StorageFile> base)
        : StorageFile(base->path()), owner_(owner), base_(std::move(base)) {}

    Status WriteAt(uint64_t offset, std::span<const iovec> iov) override {
      size_t bytes = 0;
      for (const iovec& v : iov) bytes += v.iov_len;
      Tear tear;
      const std::string detail = " " + std::to_string(offset) + "+" + std::to_string(bytes);
      if (Status s = owner_->Decide(StorageCall::kWrite, path(), detail, &tear); !s.ok()) {
        return s;
      }
      if (tear.keep == kWhole) return base_->WriteAt(offset, iov);
      std::vector<iovec> part;
      for (size_t left = tear.keep; const iovec& v : iov) {
        if (left == 0) break;
        part.push_back({v.iov_base, std::min(left, v.iov_len)});
        left -= part.back().iov_len;
      }
      if (Status s = base_->WriteAt(offset, part); !s.ok()) return s;
      return PosixError("write " + path() + " at " + std::to_string(offset),
                        tear.err != 0 ? tear.err : EIO);
    }
    Status ReadAt(uint64_t offset, std::span<const iovec> iov) const override {
      size_t bytes = 0;
      for (const iovec& v : iov) bytes += v.iov_len;
      const std::string detail = " " + std::to_string(offset) + "+" + std::to_string(bytes);
      if (Status s = owner_->Decide(StorageCall::kRead, path(), detail); !s.ok()) return s;
      return base_->ReadAt(offset, iov);
    }
    Status Sync() override {
      if (Status s = owner_->Decide(StorageCall::kSync, path(), ""); !s.ok()) return s;
      uint64_t size = 0;
      if (Status s = base_->Size(&size); !s.ok()) return s;
      if (Status s = base_->Sync(); !s.ok()) return s;
      owner_->NoteSynced(path(), size);
      return Status();
    }
    Status Truncate(uint64_t size) override {
      if (Status s = owner_->Decide(StorageCall::kTruncate, path(), " " + std::to_string(size));
          !s.ok()) {
        return s;
      }
      if (Status s = base_->Truncate(size); !s.ok()) return s;
      owner_->NoteTruncated(path(), size);
      return Status();
    }
    Status Size(uint64_t* size) const override {
      if (Status s = owner_->Decide(StorageCall::kSize, path(), ""); !s.ok()) return s;
      return base_->Size(size);
    }
    void StartWriteback(uint64_t offset, uint64_t bytes) override {
      base_->StartWriteback(offset, bytes);
    }

   private:
    FaultStorage* const owner_;
    const std::unique_ptr<StorageFile> base_;
  };

  Storage& base_;
  mutable std::mutex mu_;
  std::vector<Fault> faults_;               // guarded by mu_
  std::vector<std::string> calls_;          // guarded by mu_
  std::map<std::string, uint64_t> synced_;  // guarded by mu_: length at the last good sync
  bool crashed_ = false;                    // guarded by mu_
  std::set<std::string> unsyncedNames_;     // guarded by mu_: see UnsyncedNames
  int paused_ = 0;                          // guarded by mu_: calls waiting in PauseAt
  bool resumed_ = false;                    // guarded by mu_
  std::condition_variable pauseChanged_;
};

}  // namespace tapeengine::testing
