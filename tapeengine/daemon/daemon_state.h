// The running daemon's state as one record, and its two forms: the text of `tapeengine status`
// and the JSON document of `tapeengine status --json`. Both are made from the same record, so
// a field added to it is added to both in one place. Plain functions, no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tapeengine {

struct DaemonState {
  struct Drive {
    uint16_t device = 0;
    std::string inquiry;
    bool changer = false;
    // Tape drives only:
    std::optional<std::string> cartridge;  // path of the loaded cartridge, none when empty
    uint64_t bytes = 0;                    // recorded on the loaded cartridge
    uint64_t capacity = 0;                 // what a cartridge holds at most, 0 when not known
    std::optional<uint64_t> blocksRead;    // none when the engine has no such drive
    bool failed = false;
    int64_t failedSince = 0;    // seconds since the epoch, 0 when not known
    uint32_t writeDelayMs = 0;  // slowed on purpose: each block write waits this long first
  };
  struct Member {  // a tape drive of a RAID device
    uint16_t device = 0;
    bool failed = false;
    int64_t failedSince = 0;  // seconds since the epoch, 0 when not known
    bool lacking = false;     // lacks records the session ends say it was given
    bool rebuilding = false;  // being rebuilt
  };
  struct Raid {
    uint16_t number = 0;
    uint32_t level = 0;
    std::vector<uint16_t> drives;
    std::string busy;     // what runs on its tape set now (a rebuild...), empty when nothing
    double progress = 0;  // how far that got, 0 to 1
    // The newest session on its loaded tape set and how it ended ("ended", "failed",
    // "continued", "open"); 0 and empty when it holds none.
    uint16_t lastSession = 0;
    std::string lastSessionState;
    // Its health: the tape drives among its members with what ails each, whether the level
    // still reads and writes with the failed ones, and the member a rebuild reads from.
    std::vector<Member> members;
    bool survives = true;
    uint16_t rebuildFrom = 0;
  };
  // The buffer counts of a client are those the monitor shows (tapeengine(5)): "free" is
  // how many more its client may take (the monitor's Free), "waiting" its blocks handed over
  // and not yet on a cartridge (summed over all clients: the monitor's FULL).
  struct Client {  // an open handle
    uint32_t id = 0;
    std::string name;
    uint32_t buffersHeld = 0;
    uint32_t buffersFree = 0;
    uint32_t buffersWaiting = 0;
    bool connected = true;  // its client's connection is live
    bool closing = false;   // being closed: its session ended, its group given back
  };
  std::string home;
  int64_t pid = 0;
  std::string counters;         // name of the counters object, empty when none is published
  std::string countersMissing;  // why none is published, then
  std::vector<Drive> drives;
  uint32_t raidCount = 0;
  std::vector<Raid> raids;
  struct Unusable {
    uint16_t number = 0;
    std::string why;
  };
  std::vector<Unusable> unusable;  // configured RAID devices the engine runs without
  uint64_t clients = 0;            // live connections of clients, one per handle
  std::vector<Client> handles;     // open, then being closed
  uint32_t buffersPerClient = 0;   // what one client may hold at once
  uint32_t buffersWaiting = 0;     // of all clients
};

// One word for a RAID device's health, worst first: "failed" (more members failed than its
// level survives), "rebuilding", "degraded" (a member failed, or lacks what the others
// vouch for), "healthy".
std::string HealthWord(const DaemonState::Raid& r);

std::string FormatStatusText(const DaemonState& s);
// One JSON object on one line (the client prints it indented); the keys are in tapeengine(8).
std::string FormatStatusJson(const DaemonState& s);

}  // namespace tapeengine
