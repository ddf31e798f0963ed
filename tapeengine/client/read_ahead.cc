// The read-ahead queues of a handle.
#include "tapeengine/client/read_ahead.h"

namespace tapeengine::client {

ReadAhead* ReadAheadQueues::Of(uint16_t stream) {
  ReadAhead* a = byStream_[stream].load(std::memory_order_acquire);
  if (a != nullptr) return a;
  std::lock_guard lock(mu_);
  a = byStream_[stream].load(std::memory_order_relaxed);
  if (a == nullptr) {
    all_.push_back(std::make_unique<ReadAhead>());
    a = all_.back().get();
    a->stream = stream;
    byStream_[stream].store(a, std::memory_order_release);
    any_.store(true, std::memory_order_release);
  }
  return a;
}

std::vector<ReadAhead*> ReadAheadQueues::All() {
  // A handle that never read (a writer) gives back on every operation: no lock, no list.
  if (!any_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(mu_);
  std::vector<ReadAhead*> all;
  all.reserve(all_.size());
  for (auto& a : all_) all.push_back(a.get());
  return all;
}

}  // namespace tapeengine::client
