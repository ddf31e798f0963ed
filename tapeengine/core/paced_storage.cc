#include "tapeengine/core/paced_storage.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace tapeengine {

uint64_t TapeTravel::Read(uint64_t offset, uint64_t bytes) {
  const uint64_t end = offset + bytes;
  if (offset >= bufferStart_ && end <= head_) return 0;
  if (offset >= bufferStart_ && offset <= head_ + kBufferBytes) {
    const uint64_t passed = end - head_;
    head_ = end;
    bufferStart_ = std::max(bufferStart_, head_ > kBufferBytes ? head_ - kBufferBytes : 0);
    return passed;
  }
  bufferStart_ = offset;
  head_ = end;
  return bytes;
}

uint64_t TapeTravel::Write(uint64_t offset, uint64_t bytes) {
  bufferStart_ = head_ = offset + bytes;
  return bytes;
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
  PacedFile(std::unique_ptr<StorageFile> file, const PacedStorage& pace)
      : StorageFile(file->path()), file_(std::move(file)), pace_(pace) {}

  Status WriteAt(uint64_t offset, std::span<const iovec> iov) override {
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
  // The drive is busy with the access from when it began (or from when the drive is free,
  // when it is busy still) for as long as its tape travel takes; the caller waits for that.
  void Pass(Clock::time_point start, bool write, uint64_t offset, uint64_t bytes) const {
    Clock::time_point until;
    {
      std::lock_guard lock(mu_);
      const uint64_t travel = write ? travel_.Write(offset, bytes) : travel_.Read(offset, bytes);
      if (travel == 0) return;
      const auto takes = std::chrono::nanoseconds(static_cast<int64_t>(
          static_cast<double>(travel) * 1e9 / static_cast<double>(pace_.bytesPerSecond())));
      busyUntil_ = std::max(busyUntil_, start) + takes;
      until = busyUntil_;
    }
    std::this_thread::sleep_until(until);
  }

  const std::unique_ptr<StorageFile> file_;
  const PacedStorage& pace_;
  mutable std::mutex mu_;
  mutable TapeTravel travel_;              // guarded by mu_
  mutable Clock::time_point busyUntil_{};  // guarded by mu_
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
