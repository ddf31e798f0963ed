// The test run of morvane: its fixed phases (streams prompt, version and device list, format,
// the backup / restore, serial and verify blocks, the end-of-run queries and menu) and the
// backup and restore reports. Main thread only.
#pragma once

#include <cstdint>

// What the run calls beside the queries of the shell itself. The tests take places for
// their start and end time (calendar seconds) and return 0 on success. Every entry is set.
struct TestActions {
  int32_t (*formatTestTape)();
  int32_t (*backupTest)(int32_t* startTime, int32_t* endTime);
  int32_t (*restoreTest)(int32_t session, int32_t* startTime, int32_t* endTime);
  int32_t (*serialBackupTest)(int32_t* startTime, int32_t* endTime);
  int32_t (*serialRestoreTest)(int32_t session, int32_t* startTime, int32_t* endTime);
  int32_t (*backupVerifyTest)(int32_t* startTime, int32_t* endTime);
  void (*logRaidInfo)(uint16_t raidDevice);
  void (*listScsiDevices)();
  void (*raidDeviceManagementMenu)();
  // Data blocks whose text did not match so far in this process (a counter that only grows).
  uint32_t (*mismatchedBlocks)();
};

// Runs the phases in their fixed order from testConfig. Returns -1 when the format step
// failed, else 0 when every test succeeded and no block mismatched, else 1.
int32_t RunTestSequence(const TestActions& actions);

// The reports, through the log. `seconds` is the end time minus the start time; a test
// that took no whole second is reported with its throughput over one second. The backup
// report logs the RAID information of RAID device 0 before its closing rule.
void LogBackupReport(int64_t seconds, void (*logRaidInfo)(uint16_t raidDevice));
void LogRestoreReport(int64_t seconds);
