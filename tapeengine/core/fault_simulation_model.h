// The fault simulation's inside: the blocks its writers hand over (fault_simulation_blocks.cc),
// the model of what the writers were told, and the simulation that drives the engine and checks
// it (fault_simulation.cc, fault_simulation_write.cc, fault_simulation_read.cc).
// Tests only; one thread, besides a watchdog that aborts a run that hangs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tapeengine/core/engine.h"
#include "tapeengine/core/fault_simulation.h"
#include "tapeengine/core/handle.h"
#include "tapeengine/core/storage_testing.h"

namespace tapeengine::testing {

// What fills a block past its tag: random bytes (incompressible), lines of text among zeros
// (compressible), or a random head of `param` bytes and then one byte (compresses to many
// lengths, so parity covers payloads of different lengths).
enum class BlockKind : uint8_t { kNoise, kText, kHeadThenFill };
struct BlockRecipe {
  BlockKind kind = BlockKind::kNoise;
  uint32_t param = 0;
};

// The first bytes of every block: who wrote it, so a block read in the wrong place is named.
struct BlockTag {
  char magic[8];
  uint32_t seed;
  uint32_t serial;  // of the session in the run (session numbers may be handed out again)
  uint32_t block;
  uint16_t stream;
  uint16_t kind;
  uint32_t param;
  uint32_t reserved;
};
static_assert(sizeof(BlockTag) == 32);

// A 64-bit mix of `x` (the finaliser of MurmurHash3): seeds of the random streams.
uint64_t Mix(uint64_t x);

void MakeBlock(uint8_t* out, uint32_t seed, uint32_t serial, uint16_t stream, uint32_t block,
               BlockRecipe recipe);
// The tag of a block read back, false when its first bytes are no tag of this run.
bool ReadTag(const uint8_t* block, uint32_t length, uint32_t seed, BlockTag* tag);

// One stream as its writer handed it over: blocks[0 .. acknowledged - 1] were written with
// 0, a block after them is the one whose write failed (it may or may not be on the tapes).
struct ModelStream {
  std::vector<BlockRecipe> blocks;
  uint32_t acknowledged = 0;
};

enum class SessionEnd {
  kWriting,       // its writer is at it
  kAcknowledged,  // EndSession returned 0
  kEndFailed,     // EndSession returned an error: it may read either way
  kNeverEnded,    // the handle was closed, or the engine crashed or stopped, before an end
};

struct ModelSession {
  uint32_t serial = 0;
  size_t raid = 0;  // index in Simulation::raids_
  uint16_t number = 0;
  std::vector<ModelStream> streams;
  SessionEnd end = SessionEnd::kWriting;
  std::string how;  // how it ended, for messages
  // Members that hold less than the writer gave: failed at any time while it was written,
  // damaged in it, or left without it by a rebuild. Bit m: member m.
  uint64_t lost = 0;
  // The cartridge slot of each member that each part (tape set) was written on, -1 for a
  // member that held no tape.
  std::vector<std::vector<int>> parts;
  // Another session got its number on the same device: reads of the number are the other's.
  bool superseded = false;
  // A violation was found in its reads: they are not checked again, so that one fault is told
  // once and the run goes on to find others.
  bool quarantined = false;
};

struct SimRaid {
  uint16_t number = 0;
  uint8_t level = 0;
  std::vector<uint16_t> drives;  // its members, in member order
  uint16_t stripeKiB = 64;
  size_t tolerates = 0;  // members it can lose: 0, all but one, 1, 2
  bool compression = false;
  bool exhausted = false;  // a magazine ran out: no more writes
  std::string name;        // "RAID 5 device 2"
};

class Simulation {
 public:
  explicit Simulation(const SimulationOptions& options);
  ~Simulation();
  SimulationReport Run();

 private:
  // The engine on a new fault storage; the failed drives stay failed. False when it does not
  // open (a violation).
  bool OpenEngine();
  // The engine goes (its handles closed as at a stop); with `crash`, after every call of its
  // storage failed as at the engine's death, and what was never synced dropped as at the
  // host's.
  void StopEngine(bool crash, const std::string& why);
  void CheckPoolIsFree(const std::string& when);
  // Records the storage calls that faults failed since the last look, and a crash among them.
  bool CollectFiredFaults();

  void Step();
  // A write session (fault_simulation_write.cc): its streams, its blocks, a fault now and
  // then in its middle, the tape changes when the tape set fills up, and its end.
  void WriteSession(size_t raid);
  enum class MidEvent { kNone, kKilled, kCrashed, kStopped };
  // A fault in the middle of session sessions_[session]; the writer's handle `h` is let go
  // when the event ends the session.
  MidEvent MidSessionEvent(size_t raid, size_t session, std::shared_ptr<Handle>& h, uint32_t id);
  // The writer's tape change after 170; false when the session cannot go on (*ended tells
  // whether an event ended it).
  bool SpanTapes(size_t raid, size_t session, std::shared_ptr<Handle>& h, uint32_t id,
                 MidEvent* ended);
  void LogWritten(size_t session);  // what the writer was told, stream by stream
  int32_t WriteOne(Handle& h, uint32_t serial, uint16_t stream, uint32_t block, BlockRecipe recipe);
  void FailDrive(uint16_t drive, bool failed);
  void ArmWriteFault(uint16_t drive, const std::string& why);
  void DamageCartridges();
  void RebuildDevice(size_t raid);
  void ApplyRebuild(size_t raid, size_t member, size_t from, int memberSlot, int fromSlot);
  void ArmReadFault();

  // Read pass (fault_simulation_read.cc): every session the model knows, checked.
  void ReadPass(const std::string& why);
  void ReadSession(ModelSession& s);

  uint64_t FailedMembers(size_t raid) const;
  int LoadedSlot(uint16_t drive);
  std::vector<int> LoadedSlots(size_t raid);
  std::shared_ptr<Handle> Writer(size_t raid, uint32_t* id, int32_t* code);
  std::string Members(size_t raid, uint64_t mask) const;  // "drive 4, 6" or "none"

  uint64_t Pick(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  bool Chance(double p) { return static_cast<double>(rng_() % 1000000) < p * 1e6; }

  void Log(const std::string& event);  // "seed S op N: <where_>: event"
  // A broken promise. The run goes on (the session it was found in is quarantined) until
  // kMostViolations were found.
  void Violation(const std::string& what);
  static constexpr size_t kMostViolations = 24;
  void Progress();  // tells the watchdog the run moves

  const SimulationOptions options_;
  std::mt19937_64 rng_;
  SimulationReport report_;
  uint32_t op_ = 0;
  std::string where_;  // the place of the step being run, for the log

  std::string home_;
  std::vector<SimRaid> raids_;
  uint64_t blocksPerCartridge_ = 0;
  uint32_t cartridgesPerMagazine_ = 0;
  std::set<uint16_t> failed_;  // drives failed now
  // Drives with a read fault armed and not fired yet, once for each fault.
  std::multiset<uint16_t> readFaulted_;
  std::unique_ptr<FaultStorage> storage_;
  std::unique_ptr<Engine> engine_;
  std::vector<ModelSession> sessions_;
  uint32_t nextSerial_ = 1;
  bool leakReported_ = false;  // buffers held with no handle open: told once a run

  // The watchdog: aborts the run when Progress is not called for options_.hang.
  std::mutex watchMu_;
  std::condition_variable watchCv_;
  uint64_t progress_ = 0;  // guarded by watchMu_
  bool finished_ = false;  // guarded by watchMu_
  std::thread watchdog_;
};

}  // namespace tapeengine::testing
