// Unbuffered reads of one device or file kept in flight through io_uring: the file opened
// with O_DIRECT, one page-aligned buffer per slot, each read going into its own slot's buffer.
// One thread uses a queue; the buffers live as long as the queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/posix_error.h"

namespace platform {

struct RawCompletion {
  uint32_t slot = 0;
  int32_t result = 0;  // bytes read (0 at the end of the data), or -errno
};

// What the raw read test needs of a queue; the io_uring one below, or a test's wrapper of it.
class RawReadQueue {
 public:
  virtual ~RawReadQueue() = default;
  // Opens `path` for reading, unbuffered (O_DIRECT).
  virtual Status Open(const std::string& path) = 0;
  // Makes the ring for `slots` reads in flight.
  virtual Status CreateRing(uint32_t slots) = 0;
  // One page-aligned buffer of `chunk_bytes` per slot, registered with the kernel when it
  // allows that (reads then skip mapping the buffer each time).
  virtual Status AllocateBuffers(uint32_t slots, size_t chunk_bytes) = 0;
  // Queues a read of one chunk at `offset` into the slot's buffer; it starts at the next
  // Submit. Never fails: the ring has room for every slot.
  virtual void Queue(uint32_t slot, uint64_t offset) = 0;
  // Starts the queued reads. 0, or -errno when the kernel refused them.
  virtual int Submit() = 0;
  // Waits for at least one completion and stores up to `max` of them. The count, or -errno
  // when the wait failed.
  virtual int Reap(RawCompletion* out, int max) = 0;
};

std::unique_ptr<RawReadQueue> MakeIoUringReadQueue();

}  // namespace platform
