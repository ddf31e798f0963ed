// Helper threads: every part of every run runs once, and Run returns only after all of them,
// also when more callers than helpers run at once.
#include "tapeengine/core/helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tapeengine {
namespace {

struct Counts {
  std::atomic<int> parts[6] = {};
  int after[6] = {};  // plain: Run must have finished every part before the caller reads
};

void Count(void* context, unsigned part) {
  auto* c = static_cast<Counts*>(context);
  c->parts[part].fetch_add(1, std::memory_order_relaxed);
  c->after[part] += 1;
}

TEST(HelpersTest, EveryPartRunsOnceBeforeRunReturns) {
  for (unsigned helpers : {0u, 1u, 3u}) {
    SCOPED_TRACE("helpers " + std::to_string(helpers));
    Helpers h(helpers);
    constexpr int kCallers = 6, kRuns = 500;
    std::vector<Counts> counts(kCallers);
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&, t] {
        for (int r = 0; r < kRuns; ++r) {
          const unsigned parts = 1 + (r + t) % 6;
          int before[6];
          for (unsigned p = 0; p < 6; ++p) before[p] = counts[t].after[p];
          h.Run(Count, &counts[t], parts);
          for (unsigned p = 0; p < 6; ++p) {
            ASSERT_EQ(counts[t].after[p], before[p] + (p < parts ? 1 : 0)) << "part " << p;
          }
        }
      });
    }
    for (auto& c : callers) c.join();
  }
}

}  // namespace
}  // namespace tapeengine
