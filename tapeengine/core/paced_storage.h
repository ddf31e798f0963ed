// Virtual drives that stream at a tape drive's rate: a Storage that wraps another one and makes
// each file it opens (one cartridge, in one drive at a time) take the time a drive of a given
// rate would take for what is asked of it (see DriveTimeline): writes take the time of every
// byte written (blocks, parity and control records alike), reads the time the tape takes to
// stream to them. Without it the drives are as fast as the disk under them, and every drive of
// a library shares that one disk, which no real library does.
// Thread safety: safe from many threads; each file keeps its drive's time line under its own
// lock, and callers sleep outside it. Pacing starts with Start (loading the cartridges when the
// engine starts is not paced). It must outlive every file it opened.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "tapeengine/core/storage.h"

namespace tapeengine {

// One drive's time line: when the data of each access is through, for a drive that writes at
// its rate what it is given, and that reads ahead: once positioned it streams forward into its
// buffer on its own, at its rate, passing over what nobody asks for (the parity of a healthy
// row, another stream's blocks) as over what it is asked for, until the buffer holds
// kBufferBytes past the furthest byte read. A read behind what the buffer holds, or more than
// the buffer ahead of the furthest byte read, repositions the tape there. Times are in
// nanoseconds on any one clock; no clock is read here.
class DriveTimeline {
 public:
  static constexpr uint64_t kBufferBytes = 1ull << 30;

  explicit DriveTimeline(uint64_t bytesPerSecond) : rate_(static_cast<double>(bytesPerSecond)) {}

  // When the `bytes` at `offset`, asked for at `now`, are read (at or before `now` when the
  // drive has streamed past them already).
  int64_t Read(int64_t now, uint64_t offset, uint64_t bytes);
  // When the `bytes` written at `offset` from `now` on are on the tape: after what the drive
  // was writing before. Reading stops; the next read repositions.
  int64_t Write(int64_t now, uint64_t offset, uint64_t bytes);

 private:
  int64_t Nanos(uint64_t bytes) const;

  const double rate_;
  bool reading_ = false;      // streaming forward since a reposition
  uint64_t from_ = 0;         // the drive streams from byte from_ ...
  int64_t since_ = 0;         // ... at since_
  uint64_t bufferStart_ = 0;  // the buffer holds [bufferStart_, furthest_) and what is streamed
  uint64_t furthest_ = 0;     // the end of the furthest read
  int64_t writtenBy_ = 0;     // when what was given to write is on the tape
};

class PacedStorage final : public Storage {
 public:
  // Every file streams at most `bytesPerSecond` (> 0) once Start is called.
  PacedStorage(Storage& base, uint64_t bytesPerSecond);

  Status Open(const std::string& path, OpenMode mode, std::unique_ptr<StorageFile>* out) override;
  Status Exists(const std::string& path, bool* exists) override {
    return base_.Exists(path, exists);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    return base_.Rename(from, to);
  }
  Status Remove(const std::string& path) override { return base_.Remove(path); }
  Status SyncDir(const std::string& dir) override { return base_.SyncDir(dir); }

  void Start() { started_.store(true, std::memory_order_relaxed); }
  uint64_t bytesPerSecond() const { return bytesPerSecond_; }
  bool started() const { return started_.load(std::memory_order_relaxed); }

 private:
  Storage& base_;
  const uint64_t bytesPerSecond_;
  std::atomic<bool> started_{false};
};

}  // namespace tapeengine
