// The RAID device management menu and its items.
#include "raidadmin/raid_device_menu.h"

#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/console.h"
#include "raidadmin/setup_prompts.h"
#include "toolbase/run_config.h"
#include "toolbase/service_handle.h"

namespace {

using platform::ReadResult;

// The last argument of OXLRAIDGetDeviceCount and the erase mode of the short erase: values of
// the tape service that the menu only passes on.
constexpr uint32_t kRaidCountFilter = 255;
constexpr uint32_t kShortErase = 0;
constexpr int32_t kCompressionOn = -1;
constexpr int32_t kCompressionOff = 0;
// A tape formatted here expires a year (365 days) after it was formatted.
constexpr int64_t kTapeLifetimeSeconds = 31536000;
// Entries of a device result list that the items print.
constexpr uint16_t kResultsShown = 16;
// Member numbers the RAID information record has room for.
constexpr uint16_t kMaxRaidMembers = sizeof(OXLRAIDInfo::devices) / sizeof(uint16_t);
constexpr size_t kTapeNameBytes = sizeof(OXLFormatParams::tapeName);  // 23 and the NUL
constexpr size_t kGroupNameBytes = 128;

constexpr int32_t kMergeSelection = 11;
constexpr int32_t kExitSelection = 15;

// The device prompt of the items: a "%hu" number. False when input ended (and the end-of-input
// handler returned), so the item gives up. An item asks all its questions, then calls the
// tape service only when each number was given (AskedNumber), so answers meant for a
// question are never read as a menu selection.
bool AskRaidDevice(AskedNumber* raid) {
  return AskNumber("RAID Device No : ", "RAID Device No", raid);
}

struct ResultList {
  ResultList() { std::memset(entries, 0, sizeof entries); }
  OXLDeviceResult entries[OXL_DEVICE_RESULTS];
};
static_assert(sizeof(ResultList) == 256, "a device result list is 256 bytes");

// The items that act on every member and answer with a device result list share one shape.
void ReportListResult(int32_t result, const char* errorFormat, const char* success,
                      const ResultList& list) {
  if (result != 0) {
    std::printf(errorFormat, result);
    return;
  }
  std::fputs(success, stdout);
  PrintDeviceResults(list.entries, kResultsShown);
}

struct MenuItem {
  int32_t selection;
  const char* text;
  void (*run)(OXLHandle handle);  // null: the merge test or Exit, by selection
};

const MenuItem kMenu[] = {
    {1, "\t\t\t 1. Get Number Of RAIDs\n", ShowRaidCount},
    {2, "\t\t\t 2. Get RAID info\n", ShowRaidInfo},
    {3, "\t\t\t 3. Format RAID \n", FormatRaid},
    {4, "\t\t\t 4. Erase RAID  (SHORT)\n", EraseRaid},
    {5, "\t\t\t 5. SetCompression \n", SetRaidCompression},
    {6, "\t\t\t 6. Eject RAID \n", EjectRaid},
    {7, "\t\t\t 7. RAID ReBuild \n", RebuildRaid},
    {8, "\t\t\t 8. RAID ReBuild Media (Need to specify each device)\n", RebuildRaidMedia},
    {9, "\t\t\t 9. RAID Tape Info \n", ShowRaidTapeInfo},
    {10, "\t\t\t10. Is RAID Group \n", ShowIsRaidGroup},
    {kMergeSelection, "\t\t\t11. RAID Merge Tape Test \n", nullptr},
    {kExitSelection, "\t\t\t15. Exit\n\n\t", nullptr},
};

void ShowMenu() {
  platform::ClearScreen();
  std::fputs("\n\n\t\t\tRAID Device Management Utility\n", stdout);
  std::fputs("\t\t\t====================================\n\n", stdout);
  for (const MenuItem& item : kMenu) std::fputs(item.text, stdout);
  std::fputs("Enter Selection : ", stdout);
}

}  // namespace

void PrintDeviceResults(const OXLDeviceResult* results, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i) {
    const OXLDeviceResult& r = results[i];
    if (r.present != 1) continue;
    const int32_t ret = r.Ret;
    std::printf(" LDN:%d Ret:%d %8.8Xh\n", r.LDN, ret, static_cast<uint32_t>(ret));
  }
}

void ShowRaidCount(OXLHandle handle) {
  uint16_t count = 0;
  uint16_t maximum = 0;
  if (OXLRAIDGetDeviceCount(handle, &count, &maximum, kRaidCountFilter) != 0) {
    std::printf("Error Getting Number of Devices\n");
    return;
  }
  std::printf("Num:%d    MAX:%d\n", count, maximum);
}

void ShowRaidInfo(OXLHandle handle) {
  platform::DiscardPendingInput();
  AskedNumber raid;
  if (!AskRaidDevice(&raid) || !raid.given) return;
  OXLRAIDInfo info;
  std::memset(&info, 0, sizeof info);
  if (OXLRAIDGetInfo(handle, raid.value, &info) != 0) {
    std::printf("Error Get RAID info\n");
    return;
  }
  const uint16_t count = info.deviceCount;
  const uint16_t shown = count < kMaxRaidMembers ? count : kMaxRaidMembers;
  std::printf("RAID successfully received RAID info\n");
  std::printf("No of tape devices: %d\n", count);
  for (uint16_t i = 0; i < shown; ++i) std::printf("   Device: %d", info.devices[i]);
  std::printf("\n");
  std::printf("RAID Level: %d\n", info.level);
  std::printf("RAID Strip Size: %d\n", info.stripSize);
  std::printf("RAID Tape Flag: %8.8X\n", static_cast<uint32_t>(info.tapeFlag));
  std::printf("RAID Cap Flag: %8.8X\n", static_cast<uint32_t>(info.capFlag));
}

void FormatRaid(OXLHandle handle) {
  platform::DiscardPendingInput();
  AskedNumber raid;
  if (!AskRaidDevice(&raid)) return;
  ResultList list;
  char name[kTapeNameBytes];
  std::memset(name, 0, sizeof name);
  std::fputs(" Enter Tape Name:", stdout);
  platform::DiscardPendingInput();
  // A longer name keeps its first 23 characters.
  if (platform::ReadLine(name, sizeof name) == ReadResult::kEndOfInput) return;
  OXLFormatParams params;
  std::memset(&params, 0, sizeof params);
  if (!raid.given) return;
  std::memcpy(params.tapeName, name, sizeof params.tapeName);
  params.expirationDate = static_cast<uint32_t>(platform::CalendarSeconds() + kTapeLifetimeSeconds);
  params.formatMode = 1;
  uint8_t work[OXL_FORMAT_WORK_SIZE];
  std::memset(work, 0, sizeof work);
  ReportListResult(OXLFormatTape(handle, raid.value, &params, work, list.entries),
                   "Error formatting RAID: %d\n", "RAID successfully formatted\n", list);
}

void EraseRaid(OXLHandle handle) {
  platform::DiscardPendingInput();
  AskedNumber raid;
  if (!AskRaidDevice(&raid) || !raid.given) return;
  ResultList list;
  ReportListResult(OXLRAIDErase(handle, raid.value, kShortErase, list.entries),
                   "Error erasing RAID: %d\n", "RAID successfully erased\n", list);
}

void SetRaidCompression(OXLHandle handle) {
  platform::DiscardPendingInput();
  AskedNumber raid;
  if (!AskRaidDevice(&raid)) return;
  std::fputs("Set Compression On (Y/N)?", stdout);
  platform::DiscardPendingInput();
  int32_t on = kCompressionOff;
  for (;;) {
    const int c = platform::ReadChar();
    if (c == -1) return;
    if (c == 'y' || c == 'Y') {
      on = kCompressionOn;
      break;
    }
    if (c == 'n' || c == 'N') break;
  }
  if (!raid.given) return;
  ResultList list;
  ReportListResult(OXLRAIDSetCompression(handle, raid.value, on, list.entries),
                   "Error setting RAID compression: %d\n",
                   "RAID successfully set the compression\n", list);
}

void EjectRaid(OXLHandle handle) {
  platform::DiscardPendingInput();
  AskedNumber raid;
  if (!AskRaidDevice(&raid) || !raid.given) return;
  ResultList list;
  ReportListResult(OXLRAIDEject(handle, raid.value, list.entries), "Error ejecting RAID: %d\n",
                   "RAID successfully ejected\n", list);
}

void RebuildRaid(OXLHandle handle) {
  platform::DiscardPendingInput();
  AskedNumber raid;
  if (!AskRaidDevice(&raid) || !raid.given) return;
  uint16_t build = 0;
  uint16_t rebuild = 0;
  const int32_t result = OXLRAIDRebuild(handle, raid.value, &build, &rebuild);
  if (result != 0) {
    std::printf("Error ReBuilding: %d\n", result);
    return;
  }
  std::printf("RAID Media successfully Rebuilt\n");
  std::printf("RAID Build No:%d\n", build);
  std::printf("RAID ReBuild No:%d\n", rebuild);
}

void RebuildRaidMedia(OXLHandle handle) {
  platform::DiscardPendingInput();
  AskedNumber raid;
  AskedNumber build;
  AskedNumber rebuild;
  if (!AskRaidDevice(&raid)) return;
  if (!AskNumber("Build Device No : ", "Build Device No", &build)) return;
  if (!AskNumber("ReBuild Device No : ", "ReBuild Device No", &rebuild)) return;
  if (!raid.given || !build.given || !rebuild.given) return;
  ResultList list;
  ReportListResult(
      OXLRAIDRebuildMedia(handle, raid.value, build.value, rebuild.value, list.entries),
      "Error ReBuilding Media: %d\n", "RAID Media successfully Rebuilt\n", list);
}

void ShowRaidTapeInfo(OXLHandle handle) {
  platform::DiscardPendingInput();
  AskedNumber raid;
  if (!AskRaidDevice(&raid) || !raid.given) return;
  OXLRAIDTapeInfo info;
  std::memset(&info, 0, sizeof info);
  if (OXLRAIDGetTapeInfo(handle, raid.value, &info) != 0) {
    std::printf("Error Get RAID info\n");
    return;
  }
  // The name field need not hold its NUL: it is shown up to its width.
  char name[sizeof info.tapeName + 1];
  std::memcpy(name, info.tapeName, sizeof info.tapeName);
  name[sizeof info.tapeName] = '\0';
  std::printf("RAID successfully received RAID tape info\n");
  std::printf("\n");
  std::printf("RAID Tape Name: %s\n", name);
  std::printf("RAID Tape Random Id: %d\n", static_cast<int32_t>(info.randomId));
  std::printf("RAID Tape sequence: %d\n", static_cast<int32_t>(info.sequence));
  std::printf("RAID Tape formatCode: %d\n", info.formatCode);
  std::printf("RAID Tape medida Type: %d\n", info.mediaType);
  std::printf("RAID Tape density Code: %d\n", info.densityCode);
  std::printf("RAID Tape expiration Date: %d\n", static_cast<int32_t>(info.expirationDate));
  std::printf("RAID Tape block Size: %d\n", static_cast<int32_t>(info.blockSize));
}

void ShowIsRaidGroup(OXLHandle handle) {
  platform::DiscardPendingInput();
  char group[kGroupNameBytes];
  std::memset(group, 0, sizeof group);
  std::fputs("GroupName: ", stdout);
  // A longer name keeps its first 127 characters; the rest of the word is dropped.
  if (platform::ReadWord(group, sizeof group) == ReadResult::kEndOfInput) return;
  uint16_t type = 0xFFFF;
  if (OXLGetGroupType(handle, group, &type) != 0) {
    std::printf("Error GetGroupType\n");
    return;
  }
  if (type == OXL_GROUP_RAID) {
    std::printf("%s is RAID Group\n", group);
  } else if (type == OXL_GROUP_PLAIN) {
    std::printf("%s is NOT RAID Group\n", group);
  }
}

void RaidDeviceManagementMenu(int32_t (*mergeTapeTest)()) {
  std::snprintf(testConfig.serverName, sizeof testConfig.serverName, " ");
  OXLHandle handle = 0;
  if (OXLCreateHandle(&handle, MakeHandleParams(OXL_OPEN_ADMIN, " ", "TEST", 1)) != 0) {
    std::printf(" Can't Create OXL Handle for RAID Device Managements \n");
    std::fflush(stdout);
    return;
  }
  HandleClosedAtEndOfInput closeAtEnd(handle);
  // Before the first number is read the selection counts as none, which runs nothing; a word
  // that is not a number keeps the selection read before it.
  int32_t selection = 0;
  for (;;) {
    ShowMenu();
    const ReadResult read = platform::ReadInt(&selection);
    if (read == ReadResult::kEndOfInput) break;
    if (read == ReadResult::kNotANumber) platform::DiscardPendingInput();
    if (selection == kExitSelection) break;
    for (const MenuItem& item : kMenu) {
      if (item.selection != selection) continue;
      if (item.run != nullptr) item.run(handle);
      if (selection == kMergeSelection) mergeTapeTest();
    }
    if (closeAtEnd.closed()) break;
    PressAnyKeyToContinue();
    if (closeAtEnd.closed()) break;
  }
  if (!closeAtEnd.closed()) OXLCloseHandle(handle);
  std::fflush(stdout);
}
