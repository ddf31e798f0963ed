// Taking from a counter that other threads (or the other process, through shared memory) take
// from and add to at the same time: room reserved, writes granted ahead, credits.
#pragma once

#include <algorithm>
#include <atomic>

namespace tapeengine {

// Takes the smaller of `most` and what `counter` holds, never going below 0, and returns what
// it found there (so the caller took std::min(found, most)). `order` is that of the taking;
// sequentially consistent also makes the first look one.
template <typename T>
T TakeUpTo(std::atomic<T>& counter, T most, std::memory_order order = std::memory_order_relaxed) {
  T found = counter.load(order == std::memory_order_seq_cst ? order : std::memory_order_relaxed);
  while (found > 0 && !counter.compare_exchange_weak(found, found - std::min(found, most), order)) {
  }
  return found;
}

}  // namespace tapeengine
