// The RAID setup menu and its screens.
#include "raidadmin/raid_setup_menu.h"

#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "raidadmin/raid_report.h"
#include "raidadmin/setup_prompts.h"
#include "raidsetup/ostrane.h"
#include "toolbase/device_table.h"

namespace {

using platform::ReadResult;

// The record morvane hands to OstraneGetDeviceInfo: the interface's 108 bytes and room after
// them, all cleared before each call.
struct SetupDeviceRecord {
  OstraneDeviceInfo info;
  char room[36];
};
static_assert(sizeof(SetupDeviceRecord) == 144, "morvane's device record is 144 bytes");

const char kRule[] = "-----------------------------------------------------------\n";
const char kScreenUnderline[] = "\t\t\t=============================\n\n";

// Numbers that are not read keep their value; these are the values before any read, which
// the screens never pass on (AskedNumber).
constexpr uint16_t kStartRaidNumber = 0;
constexpr uint16_t kStartDeviceNumber = 0;
constexpr uint16_t kStartLevel = 5;
constexpr uint16_t kStartLinkPosition = 0;
constexpr uint16_t kStartSetValue = 0;

// The device table of the setup screens: morvane's device table layout, filled from the
// RAID setup library (results not examined: the table shows what the library wrote).
void PrintSetupDeviceTable() {
  uint16_t count = 0;
  OstraneGetDeviceCount(&count);
  PrintDeviceTableHeader();
  for (uint32_t i = 0; i < count; ++i) {
    SetupDeviceRecord record;
    std::memset(&record, 0, sizeof record);
    OstraneGetDeviceInfo(i, &record.info);
    const OstraneDeviceInfo& d = record.info;
    char inquiry[sizeof d.InquiryData + 1];
    std::memcpy(inquiry, d.InquiryData, sizeof d.InquiryData);
    inquiry[sizeof d.InquiryData] = '\0';
    PrintDeviceTableRow(d.DeviceNo, d.Board, d.Bus, d.ScsiID, d.LUN, d.DeviceType, inquiry);
  }
  PrintDeviceTableRule();
}

void BeginScreen(const char* title) {
  platform::ClearScreen();
  std::fputs(title, stdout);
  std::fputs(kScreenUnderline, stdout);
}

void CreateRaidScreen() {
  BeginScreen("\n\n\t\t\tCreate RAID Drive Menu\n");
  AskedNumber level{kStartLevel};
  AskedNumber linkPosition{kStartLinkPosition};
  do {
    PrintSetupDeviceTable();
    if (!AskNumber("RAID Level : ", "RAID Level", &level)) return;
    if (!AskNumber("RAID Link Position : ", "RAID Link Position", &linkPosition)) return;
    uint16_t raid = kStartRaidNumber;
    if (level.given && linkPosition.given) {
      if (OstraneCreateRaid(level.value, linkPosition.value, &raid) != 0) {
        std::printf("Error Creating RAID device\n");
      } else {
        std::printf("RAID Device:%d created successfully\n", raid);
      }
    }
    DisplayRaidDevices();
    std::fputs(kRule, stdout);
  } while (AskYesNo("Create Another RAID Drive? y/n : "));
}

void RemoveRaidScreen() {
  BeginScreen("\n\n\t\t\tRemove RAID Drive Menu\n");
  AskedNumber raid{kStartRaidNumber};
  do {
    PrintSetupDeviceTable();
    DisplayRaidDevices();
    std::fputs(kRule, stdout);
    if (!AskNumber("RAID No : ", "RAID No", &raid)) return;
    if (raid.given) {
      if (OstraneRemoveRaid(raid.value) != 0) {
        std::printf("Error Removing RAID\n");
      } else {
        std::printf("RAID Device Removed successfully\n");
      }
    }
  } while (AskYesNo("Remove Another RAID? y/n : "));
}

// The assign and remove-drive screens differ in their texts and in what one pass does with
// the RAID number and the device.
struct DriveScreen {
  const char* title;
  const char* devicePrompt;  // "%d": the RAID number
  void (*change)(uint16_t raid, uint16_t device);
  const char* again;
};

void AssignDrive(uint16_t raid, uint16_t device) {
  if (OstraneAssignDevice(raid, device, 1) == 0) {
    std::printf("Device assigned successfully\n");
    return;
  }
  std::printf("Error Assigning device to RAID\n");
  if (!AskYesNo("Force Assignment? (Y/N)\n")) return;
  if (OstraneAssignDevice(raid, device, 0) != 0) {
    std::printf("Error Assigning device to RAID\n");
  } else {
    std::printf("Device assigned successfully\n");
  }
}

void RemoveDrive(uint16_t raid, uint16_t device) {
  if (OstraneRemoveDevice(raid, device) != 0) {
    std::printf("Error Removing device from RAID\n");
  } else {
    std::printf("Device Removed successfully\n");
  }
}

const DriveScreen kAssignScreen = {"\n\n\t\t\tAssign RAID Drive Menu\n",
                                   "Device to assign to RAID%d: ", AssignDrive,
                                   "Assign Another RAID Drive? y/n : "};
const DriveScreen kRemoveDriveScreen = {"\n\n\t\t\tRemove RAID Drive Menu\n",
                                        "Device to Remove from RAID%d: ", RemoveDrive,
                                        "Remove Another RAID Drive? y/n : "};

// The RAID number is asked on the first pass only; later passes keep it.
void RunDriveScreen(const DriveScreen& screen) {
  BeginScreen(screen.title);
  AskedNumber raid{kStartRaidNumber};
  AskedNumber device{kStartDeviceNumber};
  bool firstPass = true;
  do {
    PrintSetupDeviceTable();
    DisplayRaidDevices();
    std::fputs(kRule, stdout);
    if (firstPass && !AskNumber("RAID Device No : ", "RAID Device No", &raid)) return;
    firstPass = false;
    char prompt[64];
    std::snprintf(prompt, sizeof prompt, screen.devicePrompt, raid.value);
    if (!AskNumber(prompt, "the device", &device)) return;
    if (raid.given && device.given) screen.change(raid.value, device.value);
  } while (AskYesNo(screen.again));
}

void AssignDriveScreen() { RunDriveScreen(kAssignScreen); }
void RemoveDriveScreen() { RunDriveScreen(kRemoveDriveScreen); }

void DisplayScreen() {
  DisplayRaidDevices();
  PressAnyKeyToContinue();
}

void SetLevelScreen() {
  AskedNumber raid{kStartRaidNumber};
  AskedNumber level{kStartSetValue};
  if (!AskNumber("RAID No : ", "RAID No", &raid)) return;
  if (!AskNumber("RAID Level : ", "RAID Level", &level)) return;
  if (raid.given && level.given) {
    if (OstraneSetRaidLevel(raid.value, level.value) != 0) {
      std::printf("Error Setting RAID Level\n");
    } else {
      std::printf("RAID Level successfully set\n");
    }
  }
  PressAnyKeyToContinue();
}

void SetLinkPositionScreen() {
  AskedNumber raid{kStartRaidNumber};
  AskedNumber linkPosition{kStartSetValue};
  if (!AskNumber("RAID No : ", "RAID No", &raid)) return;
  if (!AskNumber("RAID Link Position : ", "RAID Link Position", &linkPosition)) return;
  if (raid.given && linkPosition.given) {
    if (OstraneSetLinkPosition(raid.value, linkPosition.value) != 0) {
      std::printf("Error Setting RAID Link Position\n");
    } else {
      std::printf("RAID Link Position successfully set\n");
    }
  }
  PressAnyKeyToContinue();
}

struct SetupMenuItem {
  int32_t selection;
  const char* text;
  void (*run)();  // null: Exit
  // The display ends with its own pause; every other selection drops what was typed ahead.
  bool discardAfter;
};

const SetupMenuItem kSetupMenu[] = {
    {1, "\t\t\t 1. Create RAID Device\n", CreateRaidScreen, true},
    {2, "\t\t\t 2. Remove RAID Device\n", RemoveRaidScreen, true},
    {3, "\t\t\t 3. Assign RAID Drive \n", AssignDriveScreen, true},
    {4, "\t\t\t 4. Remove RAID Drive\n", RemoveDriveScreen, true},
    {5, "\t\t\t 5. Display RAID Devices\n", DisplayScreen, false},
    {6, "\t\t\t 6. Set RAID Level\n", SetLevelScreen, true},
    {7, "\t\t\t 7. Set RAID Link Position\n", SetLinkPositionScreen, true},
    {10, "\t\t\t 10. Exit\n\n\t", nullptr, true},
};

}  // namespace

void RaidSetupMenu() {
  OstraneInitialize();
  // One selection for the menu's life: a selection that is not a number keeps the last one.
  int32_t selection = 0;
  for (;;) {
    platform::ClearScreen();
    std::printf("\n\n\t\t\tRAID Setup Utility\n");
    std::printf("\t\t\t=====================\n\n");
    for (const SetupMenuItem& item : kSetupMenu) std::fputs(item.text, stdout);
    std::printf("Enter Selection : ");
    if (platform::ReadInt(&selection) == ReadResult::kEndOfInput) return;
    const SetupMenuItem* chosen = nullptr;
    for (const SetupMenuItem& item : kSetupMenu) {
      if (item.selection == selection) chosen = &item;
    }
    if (chosen != nullptr && chosen->run == nullptr) return;
    if (chosen != nullptr) chosen->run();
    if (chosen == nullptr || chosen->discardAfter) platform::DiscardPendingInput();
  }
}
