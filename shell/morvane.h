// The entry of morvane: probe the tape service, log the banner, read the options and run
// exactly one mode. The modes are passed in, so the dispatch can be tested with doubles.
#pragma once

#include <cstdint>

struct MorvaneModes {
  void (*createRaidCommand)();
  void (*removeRaidCommand)();
  void (*assignDriveCommand)();
  void (*raidSetupMenu)();
  void (*raidMonitor)();
  void (*rawReadTest)(const char* drive);
  int32_t (*runTestSequence)();
};

// Runs morvane and returns its exit status (-1 for a setup run and for the usage text).
int MorvaneMain(int argc, char** argv, const MorvaneModes& modes);

// LogInit, then the banner lines through the log.
void PrintBanner();
// The usage text, on the console only.
void PrintUsage();
