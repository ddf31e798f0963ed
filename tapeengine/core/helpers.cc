// Helper threads: one slot each; a caller claims an idle slot, hands it one part and collects
// it after running its own part, polling briefly first (the parts take about as long).
#include "tapeengine/core/helpers.h"

#include <chrono>

namespace tapeengine {

Helpers::Helpers(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) {
    slots_.push_back(std::make_unique<Slot>());
    Slot* s = slots_.back().get();
    // Each slot has its own heap allocation, so s stays valid when slots_ grows while earlier
    // threads already run.
    s->thread = std::thread([this, s] { Loop(s); });
  }
}

Helpers::~Helpers() {
  for (auto& s : slots_) {
    {
      // Without mu, stop could change between the helper's test and its sleep; the notify would be
      // lost and join would never return.
      std::lock_guard lock(s->mu);
      s->stop = true;
    }
    s->cv.notify_one();
    s->thread.join();
  }
}

void Helpers::Loop(Slot* s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    s->cv.wait(lock, [s] { return s->pending || s->stop; });
    if (s->pending) {
      s->pending = false;
      Work work = s->work;
      void* context = s->context;
      const unsigned part = s->part;
      // mu is free while the work runs, so a caller in Collect can take it to wait.
      lock.unlock();
      work(context, part);
      {
        std::lock_guard done(s->mu);  // the caller may be waiting on cv
        s->done.store(true, std::memory_order_release);
      }
      s->cv.notify_all();
      // By now a polling caller may have collected this slot and another claimed it; the wait
      // tests pending before it sleeps, so that notify is not missed.
      lock.lock();
      continue;
    }
    if (s->stop) return;
  }
}

Helpers::Slot* Helpers::Claim() {
  for (auto& s : slots_) {
    bool idle = false;
    if (s->claimed.compare_exchange_strong(idle, true, std::memory_order_acquire)) return s.get();
  }
  return nullptr;
}

void Helpers::Collect(Slot* s) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
  unsigned tries = 0;
  while (!s->done.load(std::memory_order_acquire)) {
    // The clock is read only on every 64th try, which keeps the polling cheap.
    if (++tries % 64 == 0 && std::chrono::steady_clock::now() >= until) {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [s] { return s->done.load(std::memory_order_acquire); });
      break;
    }
  }
  // done must be cleared before claimed is released, or the next claimer could take the old done
  // for the end of its own part.
  s->done.store(false, std::memory_order_relaxed);
  s->claimed.store(false, std::memory_order_release);
}

void Helpers::Run(Work work, void* context, unsigned parts) {
  constexpr unsigned kMostParts = 16;
  Slot* given[kMostParts];
  unsigned helped = 0;  // parts 1 to helped went to helpers
  const bool alone = callers_.fetch_add(1, std::memory_order_relaxed) == 0;
  while (alone && helped + 1 < parts && helped + 1 < kMostParts) {
    Slot* s = Claim();
    if (s == nullptr) break;
    {
      std::lock_guard lock(s->mu);
      s->work = work;
      s->context = context;
      s->part = helped + 1;
      s->pending = true;
    }
    s->cv.notify_all();
    given[helped++] = s;
  }
  work(context, 0);
  // With 6 parts and 3 idle helpers, parts 1 to 3 were handed out and the caller runs 0, then 4
  // and 5.
  for (unsigned p = helped + 1; p < parts; ++p) work(context, p);
  for (unsigned i = 0; i < helped; ++i) Collect(given[i]);
  callers_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace tapeengine
