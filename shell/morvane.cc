// Start-up and mode dispatch of morvane.
#include "shell/morvane.h"

#include <cstdio>

#include "generated/version.h"
#include "platform/console.h"
#include "shell/options.h"
#include "tapeservice/oxl.h"
#include "toolbase/log.h"
#include "toolbase/run_config.h"
#include "toolbase/service_handle.h"

namespace {

// A run that ends because its input ended did not do what it was asked.
constexpr int kEndOfInputStatus = 255;

// Each entry carries its own newline. The usage test in morvane_test.cc counts 23 newlines and
// compares the first 30 characters, so a line added or removed here has to change that count too.
const char* const kUsageLines[] = {
    "Usage    : morvane [options] \n",
    "Options\n",
    "\t-f     :- Format Tape before test\n",
    "\t-b#    :- Number of sessions to backup\n",
    "\t-bs#   :- Number of sessions to backup serially\n",
    "\t-r#    :- Number of sessions to restore\n",
    "\t-rs#   :- Number of sessions to restore serially\n",
    "\t-s#    :- Start session no. for restore\n",
    "\t          (Default 1 if no backup, or backup start session)\n",
    "\t-speed :- Run only speed test\n",
    "\t-d#    :- Use Device Number.\n",
    "\t-g#    :- Use Group Number.\n",
    "\t-q     :- Quick Test.\n",
    "\t-k     :- RAW READ Test.\n",
    "\t\t\t-kc:  Read Chunk Size in KB\n",
    "\t\t\t-ki:  Max Concurrent IO\n",
    "\t\t\t-kt:  Max Concurrent Threads\n",
    "\t\t\t-ks:  Drive read size in MB\n",
    "\t\t\t-kd:  Drive\n",
    "\t\t\t Eg. MORVANE -kdC:\n",
    "\t-v     :- RAID Device Managements.\n",
    "\t-m     :- RAID Monitor (Single Line).\n",
    "\t-ml    :- RAID Monitor (multipe Lines).\n",
};

// Opens and at once releases a handle. True when the tape service answers. A service that
// is there but refuses the probe is said on standard error, so that the setup run that
// follows is not taken for "no tape service".
bool ProbeTapeService() {
  OXLHandle handle;
  // The blank and the 1 are the same values MorvaneMain stores in testConfig.serverName and
  // testConfig.connectionKind just before it calls the probe.
  OXLHandleParams params = MakeHandleParams(OXL_OPEN_ADMIN, " ", "TEST", 1);
  const int32_t result = OXLCreateHandle(&handle, params);
  if (result == 0) {
    OXLCloseHandle(handle);
    return true;
  }
  // Only the "not running" result stays silent. Any other error prints its number and a reason,
  // and still returns false, so the caller takes the setup path either way.
  if (result != OXL_E_SERVICE_NOT_RUNNING) {
    const char* why = result == OXL_E_ACCESS_DENIED      ? "access denied: it serves another user"
                      : result == OXL_E_TOO_MANY_HANDLES ? "it holds as many handles as it can"
                                                         : "it gave no reason";
    std::fprintf(stderr,
                 "morvane: the tape service refused a handle with error %d (%s); "
                 "running the RAID setup\n",
                 result, why);
  }
  return false;
}

}  // namespace

void PrintBanner() {
  LogInit();
  // LogPrint ends each call with a newline of its own, so this text gives two line ends and the
  // empty call below a third. The tests compare the banner with exactly those three.
  LogPrint("MORVANE Tape RAID Test Utility Version %s\n", TRT_VERSION);
  LogPrint("");
}

void PrintUsage() {
  for (const char* line : kUsageLines) std::fputs(line, stdout);
  std::fflush(stdout);
}

// The probe decides which half of the options counts. Without a service only the raid flags choose
// what runs; with one, TestRunMode chooses and those flags are ignored.
int MorvaneMain(int argc, char** argv, const MorvaneModes& modes) {
  // This comes first because the setup menu and the other modes started below may read input and
  // end the process when it runs out.
  platform::SetEndOfInputExitStatus(kEndOfInputStatus);
  std::snprintf(testConfig.serverName, sizeof testConfig.serverName, " ");
  testConfig.connectionKind = 1;

  if (!ProbeTapeService()) {
    PrintBanner();
    ParseOptions(argc, argv);
    // The first flag set wins, whatever the order of the arguments: -rr -rc still creates.
    // CheckSettings is not called on this path, so -nc0 does not stop a setup run.
    if (testConfig.raidCreate) {
      modes.createRaidCommand();
    } else if (testConfig.raidRemove) {
      modes.removeRaidCommand();
    } else if (testConfig.raidAssign) {
      modes.assignDriveCommand();
    } else {
      modes.raidSetupMenu();
    }
    return -1;
  }

  PrintBanner();
  if (argc <= 1) {
    PrintUsage();
    return -1;
  }
  ParseOptions(argc, argv);
  RunMode mode = TestRunMode();
  // CheckSettings fills this only when it returns false, so it is read only inside that branch.
  char problem[200];
  if (!CheckSettings(mode, problem, sizeof problem)) {
    LogPrint("%s", problem);
    return -1;
  }
  switch (mode) {
    case RunMode::kMonitor:
      modes.raidMonitor();
      return 0;
    case RunMode::kRawRead:
      modes.rawReadTest(testConfig.rawDrive);
      return 0;
    case RunMode::kTestRun:
      break;
  }
  // Only a test run passes on the status of the mode itself; the modes above have no result and
  // give a fixed 0 or -1.
  return modes.runTestSequence();
}
