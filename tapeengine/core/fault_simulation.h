// A seeded simulation of the engine under every fault at once: random sessions on RAID 0, 1, 5
// and 6 devices while drives fail, records are damaged, disks fill, the engine crashes, writers
// are killed and members are rebuilt, every read checked against a model of what was
// acknowledged. Tests only. A run is one thread's and repeatable from its seed: each operation
// draws from a stream of its own, so the one thing that may differ from run to run (which
// block meets a fault armed on a write, as a cartridge's writer thread takes its batch when
// it does) stays within its operation, and TRT_SIM_OPS=n runs the first n operations alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tapeengine::testing {

struct SimulationOptions {
  uint32_t seed = 1;
  uint32_t ops = 30;     // operations before the last read pass
  bool verbose = false;  // print each operation as it runs
  // No operation of the engine may take this long: the run prints its seed and operations and
  // aborts (a hang cannot be failed softly).
  std::chrono::seconds hang{180};
};

struct SimulationReport {
  // One line per step: "seed 17 op 42: RAID 5 device 2 session 6 stream 2 block 13: drive 7
  // fails".
  std::vector<std::string> log;
  // Each names the invariant, the seed and the operation. A session's reads are not checked
  // again once they broke one, so a fault is told once.
  std::vector<std::string> violations;
  uint32_t opsRun = 0;  // operations run, the last read pass aside
  uint32_t sessions = 0;
  uint32_t acknowledged = 0;
  uint32_t readPasses = 0;
  uint64_t blocksRead = 0;
  uint32_t faultsFired = 0;  // storage calls that a fault failed, tore or crashed
  uint32_t reopens = 0;
};

SimulationReport RunFaultSimulation(const SimulationOptions& options);

}  // namespace tapeengine::testing
