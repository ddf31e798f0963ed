// The create-RAID, remove-RAID and assign-drive commands.
#include "raidadmin/raid_setup_commands.h"

#include "raidsetup/ostrane.h"
#include "toolbase/log.h"
#include "toolbase/run_config.h"

// Each command makes a single library call from testConfig, takes a nonzero result as failure and
// logs one line without the result code, so a caller learns the outcome from the log alone. Create
// hands the library the address of raidDevice, so the number logged after success is the one the
// library stored there.
void CreateRaidCommand() {
  uint16_t result = OstraneCreateRaid(testConfig.raidLevel, 0, &testConfig.raidDevice);
  if (result != 0) {
    LogPrint("Error Creating RAID device:%d\n", testConfig.raidDevice);
  } else {
    LogPrint("RAID Device:%d Level:%d created successfully\n", testConfig.raidDevice,
             testConfig.raidLevel);
  }
}

void RemoveRaidCommand() {
  uint16_t result = OstraneRemoveRaid(testConfig.raidDevice);
  if (result != 0) {
    LogPrint("Error Removing RAID:%d\n", testConfig.raidDevice);
  } else {
    LogPrint("RAID Device Removed successfully:%d\n", testConfig.raidDevice);
  }
}

void AssignDriveCommand() {
  uint16_t result = OstraneAssignDevice(testConfig.raidDevice, testConfig.assignDrive, 0);
  if (result != 0) {
    LogPrint("Error Assigning device to RAID\n");
  } else {
    LogPrint("Device:%d assigned successfully to RAID:%d\n", testConfig.assignDrive,
             testConfig.raidDevice);
  }
}
