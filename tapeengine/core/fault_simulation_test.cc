// One seeded simulation that drives the engine through random sessions on RAID 0, 1, 5 and 6
// devices with every fault at once, against a model of what its writers were told. A failure
// prints its seed and the operations that led to it; one seed reproduces it.
// Long runs: TRT_SIM_SEEDS=FIRST:COUNT, TRT_SIM_OPS=N operations a seed, TRT_SIM_VERBOSE=1
// prints every operation as it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tapeengine/core/fault_simulation.h"

namespace tapeengine::testing {
namespace {

// Enough seeds to meet every fault in several orders in a run of CI, well under a minute.
constexpr uint32_t kFirstSeed = 1;
constexpr uint32_t kSeeds = 12;
constexpr uint32_t kOps = 30;

uint32_t EnvNumber(const char* name, uint32_t otherwise) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10))
                                    : otherwise;
}

TEST(FaultSimulationTest, EveryFaultTogetherAgainstTheModelOfWhatWasAcknowledged) {
  uint32_t first = kFirstSeed, count = kSeeds;
  if (const char* seeds = std::getenv("TRT_SIM_SEEDS"); seeds != nullptr && *seeds != '\0') {
    ASSERT_EQ(std::sscanf(seeds, "%u:%u", &first, &count), 2)
        << "TRT_SIM_SEEDS is FIRST:COUNT, not " << seeds;
  }
  const uint32_t ops = EnvNumber("TRT_SIM_OPS", kOps);
  const bool verbose = EnvNumber("TRT_SIM_VERBOSE", 0) != 0;
  for (uint32_t seed = first; seed - first < count; ++seed) {
    const auto start = std::chrono::steady_clock::now();
    SimulationReport report = RunFaultSimulation({seed, ops, verbose});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "fault simulation seed %u: %u ops, %u sessions (%u acknowledged), %u read passes, %llu "
        "blocks read, %u faults fired, %u restarts, %.1f s%s\n",
        seed, report.opsRun, report.sessions, report.acknowledged, report.readPasses,
        static_cast<unsigned long long>(report.blocksRead), report.faultsFired, report.reopens,
        seconds, report.violations.empty() ? "" : ": FAILED");
    std::fflush(stdout);
    if (report.violations.empty()) continue;
    std::string text;
    for (const std::string& v : report.violations) text += "  " + v + "\n";
    std::string log;
    for (const std::string& line : report.log) log += "  " + line + "\n";
    ADD_FAILURE() << "seed " << seed << " breaks the engine's promise:\n"
                  << text << "reproduce: TRT_SIM_SEEDS=" << seed
                  << ":1 TRT_SIM_OPS=" << report.opsRun
                  << " (fewer ops find the shortest run that shows it)\n"
                  << "operations:\n"
                  << log;
  }
}

// Seeds that once found a block handed out in another's place, run as far as they needed: a
// failed RAID 6 session read on past its last listed block while a third member failed, whose
// rows' maps were then out of reach.
TEST(FaultSimulationTest, SeedsThatOnceBrokeThePromiseKeepIt) {
  struct Case {
    uint32_t seed, ops;
  };
  for (const Case& c : {Case{5045, 41}}) {
    SimulationReport report = RunFaultSimulation({c.seed, c.ops, false});
    std::string text;
    for (const std::string& v : report.violations) text += "  " + v + "\n";
    EXPECT_TRUE(report.violations.empty()) << "seed " << c.seed << ":\n" << text;
  }
}

}  // namespace
}  // namespace tapeengine::testing
