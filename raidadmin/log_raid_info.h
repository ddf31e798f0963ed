// The short RAID information display that the backup reports write through the log.
// Main thread only.
#pragma once

#include <cstdint>

// Logs the member devices, level and strip size of RAID device `raidDevice` on a handle of
// its own. A handle that cannot be opened is logged; a failed query is shown on the console.
void LogRaidInfo(uint16_t raidDevice);
