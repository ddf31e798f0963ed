// morvane: the tape RAID test utility.
#include <cstdio>
#include <ctime>

#include "generated/version.h"

#include "monitor/raid_monitor.h"
#include "monitor/raw_read.h"
#include "raidadmin/log_raid_info.h"
#include "raidadmin/raid_device_menu.h"
#include "raidadmin/raid_setup_commands.h"
#include "raidadmin/raid_setup_menu.h"
#include "shell/morvane.h"
#include "shell/run_sequence.h"
#include "shell/scsi_inventory.h"
#include "tapetests/backup.h"
#include "tapetests/backup_verify.h"
#include "tapetests/merge.h"
#include "tapetests/restore.h"
#include "tapetests/stream_worker.h"
#include "tapetests/tape_format.h"
#include "toolbase/run_summary.h"

namespace {

void ListScsi() { ListScsiDevices(); }
// The management menu starts the merge test, which lives with the other tape tests.
void ManageRaidDevices() { RaidDeviceManagementMenu(MergeTapeTest); }

// The entries are matched to the members of TestActions by position. Two actions with the same
// signature can be swapped without a compile error, and the wrong test would then run.
const TestActions kTestActions = {
    FormatTestTape,   BackupTest,  RestoreTest, SerialBackupTest,  SerialRestoreTest,
    BackupVerifyTest, LogRaidInfo, ListScsi,    ManageRaidDevices, MismatchedBlocks};

// Binds the action table, because the runTestSequence pointer in MorvaneModes takes no arguments.
int32_t RunTests() { return RunTestSequence(kTestActions); }

}  // namespace

int main(int argc, char** argv) {
  // Filled by position as well: the first five share one signature, so only their order keeps them
  // apart.
  const MorvaneModes modes = {CreateRaidCommand, RemoveRaidCommand, AssignDriveCommand,
                              RaidSetupMenu,     RaidMonitor,       RawReadTest,
                              RunTests};
  const int64_t start = std::time(nullptr);
  // The mask turns -1 into 255, so the run summary records the same number that the process
  // returns.
  const int status = MorvaneMain(argc, argv, modes) & 0xff;
  // Reached only when MorvaneMain returns; a mode that ends the process itself skips it.
  AppendRunSummary(status, start, std::time(nullptr), TRT_VERSION);
  return status;
}
