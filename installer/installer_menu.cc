// The installer menu and its selections.
#include "installer/installer_menu.h"

#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "raidsetup/ostrane.h"
#include "toolbase/device_table.h"

namespace {

using platform::ReadResult;

const char kRule[] =
    "----------------------------------------------------------------------------------";

// A number the person types: its value, and whether a number was ever read into it. What was
// typed keeps the value read before when it is no number; before any was read the value is
// one no one typed, and no selection acts on it.
struct TypedNumber {
  int32_t value = 0;
  bool given = false;
};

// What the menu keeps from one pass to the next.
struct InstallerState {
  uint16_t deviceCount = 0;  // read once at start: the main table keeps its length
  uint16_t raidCount = 0;    // read at the top of every pass
  int32_t selection = 0;     // 0 until a number is read: selects nothing
  TypedNumber level;
  TypedNumber linkPosition;
  TypedNumber raidNo;
  TypedNumber deviceNo;
};

// The library gets the low 16 bits of every number typed.
uint32_t Low16(int32_t n) { return static_cast<uint16_t>(n); }

// Reads a "%d" number into `number`; an answer that is no number where none was read before
// says so ("No number was given for <name>.") and leaves it not given. False when input ended
// and the end-of-input handler returned.
bool ReadNumber(const char* name, TypedNumber* number) {
  switch (platform::ReadInt(&number->value)) {
    case ReadResult::kEndOfInput:
      return false;
    case ReadResult::kOk:
      number->given = true;
      return true;
    case ReadResult::kNotANumber:
      if (!number->given) std::printf("\t\t\tNo number was given for %s.\n", name);
      return true;
  }
  return true;
}

bool Ask(const char* prompt, const char* name, TypedNumber* number) {
  std::fputs(prompt, stdout);
  return ReadNumber(name, number);
}

// Device `index` in a cleared 108-byte record; the result is not examined.
OstraneDeviceInfo DeviceAt(uint32_t index) {
  OstraneDeviceInfo info;
  std::memset(&info, 0, sizeof info);
  OstraneGetDeviceInfo(index, &info);
  return info;
}

void PrintDeviceTable(const InstallerState& state) {
  std::printf("\n");
  std::printf("DeviceNo   Board  Bus  ScsiID  LUN  DeviceType      InquiryData\n");
  std::printf("%s\n", kRule);
  for (uint32_t i = 0; i < state.deviceCount; ++i) {
    OstraneDeviceInfo d = DeviceAt(i);
    char inquiry[sizeof d.InquiryData + 1];
    std::memcpy(inquiry, d.InquiryData, sizeof d.InquiryData);
    inquiry[sizeof d.InquiryData] = '\0';
    std::printf("%-11d%-7d%-5d%-8d%-5d%-2d%-15s%s\n", d.DeviceNo, d.Board, d.Bus, d.ScsiID, d.LUN,
                d.DeviceType, DeviceTypeName(d.DeviceType), inquiry);
  }
  std::printf("%s\n", kRule);
  std::printf("\t\tNumber of Raid devices found are : %d ", state.raidCount);
  std::printf("\n%s", kRule);
}

// The changers among the first `count` devices, as "%d " each on the prompt's line.
void PrintChangers(uint16_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    OstraneDeviceInfo d = DeviceAt(i);
    if (d.DeviceType == kChangerDeviceType) std::printf("%d ", d.DeviceNo);
  }
}

void CreateRaid(InstallerState& s) {
  if (!Ask("\t\t\tRAID level : ", "RAID level", &s.level)) return;
  if (!Ask("\t\t\tEnter link position : ", "link position", &s.linkPosition)) return;
  if (!s.level.given || !s.linkPosition.given) return;
  uint16_t raid = 0;  // the new number is not shown
  uint16_t result = OstraneCreateRaid(Low16(s.level.value), Low16(s.linkPosition.value), &raid);
  if (result != 0) {
    std::printf("\t\t\tError Creating RAID, %d\n", result);
  } else {
    std::printf("\t\t\tRAID created successfully\n");
  }
}

// Selections 2 and 3: a RAID device and one of the changers listed.
struct DeviceSelection {
  const char* raidPrompt;
  const char* raidName;  // of "No number was given for %s."
  const char* devicePrompt;
  const char* deviceName;
  uint16_t (*change)(int32_t raid, int32_t device);
  const char* failed;  // "%d": the result
  const char* done;
};

uint16_t AssignForced(int32_t raid, int32_t device) {
  return OstraneAssignDevice(Low16(raid), Low16(device), 0);
}
uint16_t Remove(int32_t raid, int32_t device) {
  return OstraneRemoveDevice(Low16(raid), Low16(device));
}

const DeviceSelection kAssign = {"\t\t\tRAID Device No : ",
                                 "RAID Device No",
                                 "\t\t\tDevice to assign : ",
                                 "Device to assign",
                                 AssignForced,
                                 "\t\t\tError Assigning device to raid, %d\n",
                                 "\t\t\tDevice assigned successfully\n"};
const DeviceSelection kRemoveDevice = {"\t\t\tRaid Device No : ",
                                       "Raid Device No",
                                       "\t\t\tDevice to Remove : ",
                                       "Device to Remove",
                                       Remove,
                                       "\t\t\tError Removing device from raid, %d\n",
                                       "\t\t\tDevice Removed successfully\n"};

void ChangeDevice(InstallerState& s, const DeviceSelection& selection) {
  // The fresh count is taken before the RAID devices are checked, as the lists need it.
  uint16_t fresh = 0;
  OstraneGetDeviceCount(&fresh);
  if (s.raidCount == 0) {
    std::printf("\t\t\tPlease create a RAID to work with\n");
    return;
  }
  if (!Ask(selection.raidPrompt, selection.raidName, &s.raidNo)) return;
  std::fputs(selection.devicePrompt, stdout);
  PrintChangers(fresh);
  if (!ReadNumber(selection.deviceName, &s.deviceNo)) return;
  // Both questions are asked either way, so an answer meant for one is never a selection.
  if (!s.raidNo.given || !s.deviceNo.given) return;
  uint16_t result = selection.change(s.raidNo.value, s.deviceNo.value);
  if (result != 0) {
    std::printf(selection.failed, result);
  } else {
    std::fputs(selection.done, stdout);
  }
}

void AssignDevice(InstallerState& s) { ChangeDevice(s, kAssign); }
void RemoveDevice(InstallerState& s) { ChangeDevice(s, kRemoveDevice); }

void RemoveRaid(InstallerState& s) {
  if (s.raidCount == 0) {
    std::printf("\t\t\tNo RAID to remove.Create RAID.\n");
    return;
  }
  if (!Ask("\t\t\tRaid Device No to remove: ", "Raid Device No to remove", &s.raidNo)) return;
  if (!s.raidNo.given) return;
  uint16_t result = OstraneRemoveRaid(Low16(s.raidNo.value));
  if (result != 0) {
    std::printf("\t\t\tError Removing RAID, %d\n", result);
  } else {
    std::printf("\t\t\tRAID Removed successfully\n");
  }
}

struct InstallerMenuItem {
  int32_t selection;
  const char* text;
  void (*run)(InstallerState&);  // null: Exit
};

const InstallerMenuItem kInstallerMenu[] = {
    {1, "\t\t\t(1). Create RAID\n", CreateRaid},
    {2, "\t\t\t(2). Assign a Device\n", AssignDevice},
    {3, "\t\t\t(3). Remove a Device\n", RemoveDevice},
    {4, "\t\t\t(4). Remove RAID\n", RemoveRaid},
    {5, "\t\t\t(5). Exit\n\n", nullptr},
};

}  // namespace

int InstallerMenu() {
  InstallerState s;
  OstraneInitialize();
  OstraneGetDeviceCount(&s.deviceCount);
  for (;;) {
    s.raidCount = 0;
    OstraneGetRaidCount(&s.raidCount);
    PrintDeviceTable(s);
    std::printf("\n\n\t\t\tRAID CHANGER Installation Module\n");
    std::printf("\t\t\t--------------------------------\n");
    for (const InstallerMenuItem& item : kInstallerMenu) std::fputs(item.text, stdout);
    std::printf("\t\t\t------------\n");
    std::printf("\t\t\tSelection : ");
    if (platform::ReadInt(&s.selection) == ReadResult::kEndOfInput) return kEndOfInputStatus;
    for (const InstallerMenuItem& item : kInstallerMenu) {
      if (item.selection != s.selection) continue;
      if (item.run == nullptr) {
        std::printf("\t\t\tExiting...");
        std::fflush(stdout);
        return 0;
      }
      item.run(s);
    }
    std::printf("\t\t\tPress any key");
    if (platform::ReadKey() == -1) return kEndOfInputStatus;
    platform::ClearScreen();
  }
}
