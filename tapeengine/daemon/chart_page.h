// The chart of one recorded session as one self-contained HTML page: the recording embedded as
// JSON and a script that draws, in SVG, the group's throughput (its data) and each drive's over
// time, one panel a drive, and for a backup each drive's write speed, with the tape changes,
// the drives that failed and the session's end marked. Nothing is loaded from elsewhere. A
// plain function.
#pragma once

#include <string>

#include "tapeengine/daemon/session_samples.h"

namespace tapeengine {

std::string ChartPage(const SessionRecording& r);

}  // namespace tapeengine
