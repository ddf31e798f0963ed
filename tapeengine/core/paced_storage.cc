/*
 * Performs each read or write on the wrapped storage first, then holds the caller until a
 * simulated drive would have finished it. A PacedFile passes the access's start time, offset and
 * byte count to its DriveTimeline, which only does arithmetic and returns the time to sleep until.
 * Threads using one file share that time line, so their accesses are timed in the order they take
 * its lock. Failed accesses, and those finishing before Start, are not delayed.
 */
#include "tapeengine/core/paced_storage.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace tapeengine {

int64_t DriveTimeline::Nanos(uint64_t bytes) const {
  return static_cast<int64_t>(static_cast<double>(bytes) * 1e9 / rate_);
}

int64_t DriveTimeline::Read(int64_t now, uint64_t offset, uint64_t bytes) {
  const uint64_t end = offset + bytes;
  if (!reading_ || offset < bufferStart_ || offset > furthest_ + kBufferBytes) {
    // Positioned at `offset` once the drive is done with what it was writing, it streams on.
    reading_ = true;
    from_ = offset;
    since_ = std::max(now, writtenBy_);
    bufferStart_ = offset;
    furthest_ = end;
    return since_ + Nanos(bytes);
  }
  // A drive whose buffer filled up stopped there; it streams on from now.
  const uint64_t stop = furthest_ + kBufferBytes;
  // Callers take `now` before the lock, so it can precede since_; the first test keeps a negative
  // span out of the unsigned cast. At 1e9 bytes/s with from_ and since_ 0 and furthest_ 100, a
  // read at 2 s finds 2e9 past stop (1073741924), so streaming resumes from that byte at 2 s.
  if (now > since_ &&
      from_ + static_cast<uint64_t>(static_cast<double>(now - since_) * rate_ / 1e9) > stop) {
    from_ = stop;
    since_ = now;
  }
  furthest_ = std::max(furthest_, end);
  // The test keeps the unsigned subtraction from wrapping while less than a buffer has been read.
  if (furthest_ > kBufferBytes) bufferStart_ = std::max(bufferStart_, furthest_ - kBufferBytes);
  return end <= from_ ? since_ : since_ + Nanos(end - from_);
}

int64_t DriveTimeline::Write(int64_t now, uint64_t offset, uint64_t bytes) {
  reading_ = false;
  bufferStart_ = furthest_ = offset + bytes;
  // Two 64-byte writes given at the same `now` at 1e9 bytes/s end at now + 64 and now + 128.
  writtenBy_ = std::max(writtenBy_, now) + Nanos(bytes);
  return writtenBy_;
}

namespace {

using Clock = std::chrono::steady_clock;

uint64_t Bytes(std::span<const iovec> iov) {
  uint64_t n = 0;
  for (const iovec& v : iov) n += v.iov_len;
  return n;
}

class PacedFile final : public StorageFile {
 public:
  // The base is initialized before file_, so path() is read before the pointer is moved from.
  PacedFile(std::unique_ptr<StorageFile> file, const PacedStorage& pace)
      : StorageFile(file->path()),
        file_(std::move(file)),
        pace_(pace),
        drive_(pace.bytesPerSecond()) {}

  Status WriteAt(uint64_t offset, std::span<const iovec> iov) override {
    // Taken before the real access, so the disk's own time counts towards the drive's time instead
    // of adding to it.
    const Clock::time_point start = Clock::now();
    Status s = file_->WriteAt(offset, iov);
    if (s.ok() && pace_.started()) Pass(start, /*write=*/true, offset, Bytes(iov));
    return s;
  }
  Status ReadAt(uint64_t offset, std::span<const iovec> iov) const override {
    const Clock::time_point start = Clock::now();
    Status s = file_->ReadAt(offset, iov);
    if (s.ok() && pace_.started()) Pass(start, /*write=*/false, offset, Bytes(iov));
    return s;
  }
  Status Sync() override { return file_->Sync(); }
  Status Truncate(uint64_t size) override { return file_->Truncate(size); }
  Status Size(uint64_t* size) const override { return file_->Size(size); }
  void StartWriteback(uint64_t offset, uint64_t bytes) override {
    file_->StartWriteback(offset, bytes);
  }

 private:
  // The caller waits until the drive is through with the access, which began at `start`.
  void Pass(Clock::time_point start, bool write, uint64_t offset, uint64_t bytes) const {
    int64_t until;
    {
      std::lock_guard lock(mu_);
      const int64_t at =
          std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
      until = write ? drive_.Write(at, offset, bytes) : drive_.Read(at, offset, bytes);
    }
    // Returns at once if `until` has passed, as for data already streamed.
    std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(until)));
  }

  const std::unique_ptr<StorageFile> file_;
  const PacedStorage& pace_;
  mutable std::mutex mu_;
  mutable DriveTimeline drive_;  // guarded by mu_
};

}  // namespace

PacedStorage::PacedStorage(Storage& base, uint64_t bytesPerSecond)
    : base_(base), bytesPerSecond_(bytesPerSecond) {}

Status PacedStorage::Open(const std::string& path, OpenMode mode,
                          std::unique_ptr<StorageFile>* out) {
  std::unique_ptr<StorageFile> file;
  if (Status s = base_.Open(path, mode, &file); !s.ok()) return s;
  *out = std::make_unique<PacedFile>(std::move(file), *this);
  return Status();
}

}  // namespace tapeengine
