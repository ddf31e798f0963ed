// `tapeengine stat [--json] [INTERVAL [COUNT]]`: the live per-drive view of a home's running
// daemon. Runs on the caller's thread until COUNT intervals were printed (or forever).
#pragma once

#include <string>
#include <vector>

namespace tapeengine {

// Returns the exit status: 0, 1 when the daemon stopped or has no counters, 2 for bad
// arguments, 3 when no daemon runs in `home`.
int StatCommand(const std::string& home, const std::vector<std::string>& args);

}  // namespace tapeengine
