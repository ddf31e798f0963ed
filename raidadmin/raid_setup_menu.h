// morvane's RAID setup menu: create and remove RAID devices, assign drives to them and remove
// drives from them, show the configuration report, set level and link position, all through
// the RAID setup library. Console only; main thread only. Returns when Exit is chosen; when
// input ends the console's end-of-input handler ends the program.
#pragma once

void RaidSetupMenu();
