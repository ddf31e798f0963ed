// morvane: the tape RAID test utility.
#include <cstdio>

#include "shell/morvane.h"

namespace {

// Modes whose code is not part of this build say so instead of pretending to run.
void NotBuilt(const char* what) {
  std::printf("%s is not available in this build.\n", what);
}

void CreateRaidCommand() { NotBuilt("The create-RAID command"); }
void RemoveRaidCommand() { NotBuilt("The remove-RAID command"); }
void AssignDriveCommand() { NotBuilt("The assign-drive command"); }
void RaidSetupMenu() { NotBuilt("The RAID setup menu"); }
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
