// Virtual drives that stream at a tape drive's rate: a Storage that wraps another one and makes
// each file it opens (one cartridge, in one drive at a time) take the time a drive of a given
// rate would take for what is asked of it. Writes take the time of every byte written (blocks,
// parity and control records alike); reads take the time the tape travels: a drive streams
// forward past what nobody reads (the parity of a healthy row, another stream's blocks) at the
// same rate, keeps what it passed in its buffer, and repositions for a read far behind or far
// ahead. Without it the drives are as fast as the disk under them, and every drive of a library
// shares that one disk, which no real library does.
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

// Where a drive's tape is and what its buffer holds: the bytes each access costs in tape
// travel. No clock; the paced file turns bytes into time.
class TapeTravel {
 public:
  // A read behind what the buffer holds, or this far ahead of where the tape is, repositions
  // the tape instead of streaming to it.
  static constexpr uint64_t kBufferBytes = 1ull << 30;

  // Bytes of tape that pass the head for a read of `bytes` at `offset`: none for what the
  // buffer holds, the stretch from where the tape is up to the end of the read when that is
  // ahead, only the read itself after a reposition.
  uint64_t Read(uint64_t offset, uint64_t bytes);
  // Bytes written: all of them; the buffer then holds nothing to read back and the tape is at
  // the end of the write.
  uint64_t Write(uint64_t offset, uint64_t bytes);

 private:
  uint64_t bufferStart_ = 0;  // the buffer holds [bufferStart_, head_)
  uint64_t head_ = 0;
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

  void Start() { started_.store(true, std::memory_order_relaxed); }
  uint64_t bytesPerSecond() const { return bytesPerSecond_; }
  bool started() const { return started_.load(std::memory_order_relaxed); }

 private:
  Storage& base_;
  const uint64_t bytesPerSecond_;
  std::atomic<bool> started_{false};
};

}  // namespace tapeengine
