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
    std::optional<uint64_t> blocksRead;    // none when the engine has no such drive
    bool failed = false;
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
  };
  struct Client {
    uint32_t id = 0;
    std::string name;
    uint32_t buffersHeld = 0;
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
  uint64_t clients = 0;            // open handles and those being ended
  std::vector<Client> handles;
  uint32_t buffers = 0, buffersFree = 0, buffersWaiting = 0;
};

std::string FormatStatusText(const DaemonState& s);
// One JSON object on one line (the client prints it indented); the keys are in tapeengine(8).
std::string FormatStatusJson(const DaemonState& s);

}  // namespace tapeengine
