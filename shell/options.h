// The command line of morvane: one pass over the arguments into TestConfig, and the check of
// the values a run cannot work with.
#pragma once

#include <cstddef>

// Fills testConfig from the arguments (argv[0] is the program name). Nothing runs while the
// arguments are read, except the console line of -kc.
void ParseOptions(int argc, char** argv);

enum class RunMode { kTestRun, kMonitor, kRawRead };

// The mode a test run takes after the options: monitor, raw read or the test sequence.
RunMode TestRunMode();

// Checks the settings that `mode` uses. Returns true when they are usable; otherwise writes
// one line naming the option, the value and the accepted range into `message`.
bool CheckSettings(RunMode mode, char* message, size_t size);
