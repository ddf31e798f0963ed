// Reading ahead: the client reads a stream kReadBatch blocks per round trip and hands them out
// one per OXLRAIDReadBlockDaemon, in order, from one queue per stream that all its threads
// share; the result that ended a run is handed out after the run's blocks (a buffer shortage
// that ended a run after some blocks is not: the next read asks again). Before any other
// operation of the handle (and before it retries a buffer shortage) the client gives back
// what it read ahead and nobody took (UnreadBlocks), so the daemon's stream positions and
// buffers held are exactly those of one read at a time.
// Thread safety: a queue's `mu` is held while a thread takes from it or refills it, so the
// stream's blocks go out in the order they were read; ReadAheadQueues is safe from many threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tapeengine/wire/ops.h"
#include "tapeservice/oxl.h"

namespace tapeengine::client {

// Blocks of one stream read ahead and not taken yet, in stream order: items [head, count)
// then, when hasCode, the result that ended the run.
struct ReadAhead {
  std::mutex mu;
  uint16_t stream = 0;
  uint32_t head = 0, count = 0;  // guarded by mu, as every field below
  bool hasCode = false;
  int32_t code = OXL_OK;
  uint32_t start = 0, generation = 0;  // stream position of item 0, read lists' generation
  uint32_t index[wire::kReadBatch];
  uint32_t length[wire::kReadBatch];

  bool Empty() const { return head == count && !hasCode; }
};

// The queues of one handle by stream, made on a stream's first read and kept with the handle.
class ReadAheadQueues {
 public:
  ReadAhead* Of(uint16_t stream);
  // Every queue made so far (for giving back); empty when none was.
  std::vector<ReadAhead*> All();

 private:
  std::unique_ptr<std::atomic<ReadAhead*>[]> byStream_ { new std::atomic<ReadAhead*>[65536] {} };
  std::atomic<bool> any_{false};
  std::mutex mu_;
  std::vector<std::unique_ptr<ReadAhead>> all_;  // guarded by mu_
};

}  // namespace tapeengine::client
