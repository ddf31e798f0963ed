// Threads that lend a hand to one block call, so that a batch of reads for one stream is
// spread over the CPUs as the reads of several streams are.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tapeengine {

class Helpers {
 public:
  using Work = void (*)(void* context, unsigned part);

  explicit Helpers(unsigned threads);
  ~Helpers();
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;

  unsigned threads() const { return static_cast<unsigned>(slots_.size()); }
  // Runs work(context, part) for every part in [0, parts): part 0 on the calling thread, the
  // others on idle helpers, or on the calling thread when none is idle or when another caller
  // is running too (the CPUs have work then; handing parts around would only add wake-ups).
  // Returns once every part ran. No allocation; safe from many threads.
  void Run(Work work, void* context, unsigned parts);

 private:
  struct Slot {
    std::atomic<bool> claimed{false};  // a caller gave it work and has not collected it
    std::mutex mu;
    std::condition_variable cv;
    Work work = nullptr;  // guarded by mu
    void* context = nullptr;
    unsigned part = 0;
    bool pending = false;             // guarded by mu: work to do
    std::atomic<bool> done{false};    // the work ran
    bool stop = false;                // guarded by mu
    std::thread thread;
  };
  void Loop(Slot* s);
  Slot* Claim();
  static void Collect(Slot* s);

  std::vector<std::unique_ptr<Slot>> slots_;
  std::atomic<int> callers_{0};
};

}  // namespace tapeengine
