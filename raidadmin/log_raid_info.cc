// The RAID information display of the backup reports.
#include "raidadmin/log_raid_info.h"

#include <cstdio>
#include <cstring>

#include "tapeservice/oxl.h"
#include "toolbase/log.h"
#include "toolbase/run_config.h"
#include "toolbase/service_handle.h"

namespace {
// Member numbers the record has room for.
constexpr uint16_t kMaxRaidMembers = sizeof(OXLRAIDInfo::devices) / sizeof(uint16_t);
}  // namespace

// Queries one RAID device over a short-lived admin handle and logs its record. The blank server
// name is stored in the shared testConfig before the handle is made and stays there after the
// return. Once opened, the handle is closed whether or not the query worked.
void LogRaidInfo(uint16_t raidDevice) {
  std::snprintf(testConfig.serverName, sizeof testConfig.serverName, " ");
  OXLHandle handle;
  if (OXLCreateHandle(&handle, MakeHandleParams(OXL_OPEN_ADMIN, " ", "TEST", 1)) != 0) {
    LogPrint(" Can't Create OXL Handle for Display RAID Info \n");
    return;
  }
  OXLRAIDInfo info;
  std::memset(&info, 0, sizeof info);
  if (OXLRAIDGetInfo(handle, raidDevice, &info) != 0) {
    std::printf("Error Get RAID info\n");
    std::fflush(stdout);
  } else {
    // Limits the loop, not the logged count: with room for 19 numbers, a count of 40 is logged as
    // 40 but 19 devices are listed.
    const uint16_t members =
        info.deviceCount < kMaxRaidMembers ? info.deviceCount : kMaxRaidMembers;
    LogPrint("RAID successfully received RAID info\n");
    LogPrint("No of tape devices: %d\n", info.deviceCount);
    for (uint16_t i = 0; i < members; ++i) LogPrint("   Device: %d", info.devices[i]);
    LogPrint("\n");
    LogPrint("RAID Level: %d\n", info.level);
    LogPrint("RAID Strip Size: %d\n", info.stripSize);
  }
  OXLCloseHandle(handle);
}
