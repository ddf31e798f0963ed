// `tapeengine chart [SESSION] [--output FILE]`: the chart page of a recorded session of the
// home (the newest one, or the newest of session SESSION), written to FILE or to
// session-S-raidR-KIND.html in the working directory. Needs no running daemon.
#pragma once

#include <string>
#include <vector>

namespace tapeengine {

// Returns the exit status: 0, 1 when there is no such recording or the page cannot be
// written, 2 for bad arguments.
int ChartCommand(const std::string& home, const std::vector<std::string>& args);

}  // namespace tapeengine
