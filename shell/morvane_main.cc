// morvane: the tape RAID test utility.
#include <cstdio>

#include "raidadmin/raid_setup_commands.h"
#include "raidadmin/raid_setup_menu.h"
#include "shell/morvane.h"

namespace {

// Modes whose code is not part of this build say so instead of pretending to run.
void NotBuilt(const char* what) {
  std::printf("%s is not available in this build.\n", what);
}

void RaidMonitor() { NotBuilt("The RAID monitor"); }
void RawReadTest(const char*) { NotBuilt("The raw read test"); }
int32_t RunTestSequence() {
  NotBuilt("The test run");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const MorvaneModes modes = {CreateRaidCommand, RemoveRaidCommand, AssignDriveCommand,
                              RaidSetupMenu,     RaidMonitor,       RawReadTest,
                              RunTestSequence};
  return MorvaneMain(argc, argv, modes);
}
