// pellicor's menu against the scripted fake of the RAID setup library, with a person's
// answers as a script on standard input.
#include "installer/installer_menu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/console_script_testing.h"
#include "tests/fakes/fake_ostrane.h"

namespace {

using console_testing::kInputEnded;
using console_testing::ScopedEngineHome;
using console_testing::ScriptedRun;
using Calls = std::vector<std::string>;

// Strings at namespace scope are built in the order they are defined in a file, so this one has to
// stay above kTableHead, which is concatenated from it.
const std::string kRule(82, '-');
const std::string kTableHead =
    "\nDeviceNo   Board  Bus  ScsiID  LUN  DeviceType      InquiryData\n" + kRule + "\n";
// The fake's devices: two changers among a tape drive, a disk and a CD-ROM.
const std::string kRows =
    "0          0      0    1       0    17(CHANGER)      CHGR A\n"
    "1          0      0    2       0    5 (TAPE)         TAPE\n"
    "2          1      3    0       1    2 (HDD)          DISK\n"
    "5          0      0    6       0    17(CHANGER)      CHGR B\n"
    "7          0      0    7       0    258(CDROM)        CD\n";
// Starts with two line ends because the table stops right after its last rule with no line end, so
// the first merely closes that line. It ends at the prompt: answers from the script are not part
// of the captured screen, so whatever the selection prints follows directly.
const std::string kModule =
    "\n\n\t\t\tRAID CHANGER Installation Module\n"
    "\t\t\t--------------------------------\n"
    "\t\t\t(1). Create RAID\n"
    "\t\t\t(2). Assign a Device\n"
    "\t\t\t(3). Remove a Device\n"
    "\t\t\t(4). Remove RAID\n"
    "\t\t\t(5). Exit\n\n"
    "\t\t\t------------\n"
    "\t\t\tSelection : ";
const std::string kPressAnyKey = "\t\t\tPress any key";
const std::string kExiting = "\t\t\tExiting...";

// Builds the output of one pass up to the selection prompt. The space after the count comes from
// the menu's "%d " format, and the line end from the print after it. Empty rows give the table of
// a menu whose device count at start was 0.
std::string Screen(const std::string& rows, int raidCount) {
  return kTableHead + rows + kRule +
         "\n\t\tNumber of Raid devices found are : " + std::to_string(raidCount) + " \n" + kRule +
         kModule;
}

// Makes one device record for the fake. The number given here is what the table and the changer
// list print, and it may differ from the record's index in the script.
OstraneDeviceInfo Device(uint16_t no, uint16_t board, uint16_t bus, uint16_t id, uint16_t lun,
                         uint16_t type, const char* inquiry) {
  OstraneDeviceInfo d;
  // Clearing first leaves the last byte of InquiryData zero, which the bounded copy below never
  // writes, so even a text that fills the field stays terminated.
  std::memset(&d, 0, sizeof d);
  d.DeviceNo = no;
  d.Board = board;
  d.Bus = bus;
  d.ScsiID = id;
  d.LUN = lun;
  d.DeviceType = type;
  std::strncpy(d.InquiryData, inquiry, sizeof d.InquiryData - 1);
  return d;
}

// Flattens the parts into one list in order, so an expected run reads as a start, passes and
// single calls. A braced string among the parts counts as a list of one call.
Calls Join(std::initializer_list<Calls> parts) {
  Calls all;
  for (const Calls& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// These come once per run, before the loop; the device count is not taken again for the main
// table.
const Calls kStart = {"OstraneInitialize", "OstraneGetDeviceCount"};
// One pass with five devices: the RAID count, then a record for each index 0 to 4. The number in a
// call is the index asked for, not the DeviceNo, so index 3 is the device shown as 5.
const Calls kPass = {"OstraneGetRaidCount",    "OstraneGetDeviceInfo 0", "OstraneGetDeviceInfo 1",
                     "OstraneGetDeviceInfo 2", "OstraneGetDeviceInfo 3", "OstraneGetDeviceInfo 4"};
// What selections 2 and 3 call when a RAID device exists and both prompts are reached. The count
// comes before the RAID question and the records after it, so a run whose input ends at that
// question shows the count alone.
const Calls kFreshList = {"OstraneGetDeviceCount",  "OstraneGetDeviceInfo 0",
                          "OstraneGetDeviceInfo 1", "OstraneGetDeviceInfo 2",
                          "OstraneGetDeviceInfo 3", "OstraneGetDeviceInfo 4"};

// Gives each test five devices with no RAID count set; a test sets its own count and queues
// results by function name. The changers sit at indexes 0 and 3 but are numbered 0 and 5, so
// mixing up index and device number changes the expected screens.
class InstallerMenuTest : public testing::Test {
 protected:
  void SetUp() override {
    // The test and the function in Run both reach the fake through Get(), so settings from an
    // earlier test have to be cleared before the new script is filled in.
    fake_.Reset();
    fake_.script().deviceCount = 5;
    fake_.script().devices = {Device(0, 0, 0, 1, 0, 17, "CHGR A"), Device(1, 0, 0, 2, 0, 5, "TAPE"),
                              Device(2, 1, 3, 0, 1, 2, "DISK"), Device(5, 0, 0, 6, 0, 17, "CHGR B"),
                              Device(7, 0, 0, 7, 0, 258, "CD")};
  }

  // Runs the menu on the given input and returns its status, screen and library calls. The answers
  // follow "%d" reading: a number leaves its line end behind, the pause takes that as its key, and
  // a blank line after it is skipped as space before the next number.
  ScriptedRun Run(const std::string& input) {
    return console_testing::RunScripted(
        input, [] { return InstallerMenu(); }, [] { return fakes::FakeOstrane::Get().Calls(); });
  }

  ScopedEngineHome home_;
  fakes::FakeOstrane& fake_ = fakes::FakeOstrane::Get();
};

TEST_F(InstallerMenuTest, ExitAfterTheFirstScreen) {
  fake_.script().raidCount = 2;
  ScriptedRun run = Run("5\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.screen, Screen(kRows, 2) + kExiting);
  EXPECT_EQ(run.calls, Join({kStart, kPass}));
}

TEST_F(InstallerMenuTest, SelectionsWithoutAnItemGoStraightToThePause) {
  // The key of each pause is the line end after the selection; "abc" keeps the selection 6.
  ScriptedRun run = Run("0\n6\n-1\n99\nabc\n5\n");
  EXPECT_EQ(run.status, 0);
  std::string want;
  // The answers 0, 6, -1, 99 and abc each give a screen and a pause. At abc the selection is still
  // 99, which no item has either. The sixth pass is the one that exits.
  for (int i = 0; i < 5; ++i) want += Screen(kRows, 0) + kPressAnyKey;
  EXPECT_EQ(run.screen, want + Screen(kRows, 0) + kExiting);
  EXPECT_EQ(run.calls, Join({kStart, kPass, kPass, kPass, kPass, kPass, kPass}));
}

TEST_F(InstallerMenuTest, CreateRaidWithOrWithoutRaidDevices) {
  // Queued results are used in call order: the first create succeeds and the second returns
  // 0x0402, printed in decimal as 1026.
  fake_.QueueResults("OstraneCreateRaid", {0, 0x0402});
  // 70000 reaches the library as its low 16 bits; "x" keeps the level of the pass before.
  ScriptedRun run = Run("1\n1\n2\n\n1\nx\n70000\n\n5\n");
  EXPECT_EQ(run.status, 0);
  const std::string ask = "\t\t\tRAID level : \t\t\tEnter link position : ";
  EXPECT_EQ(run.screen, Screen(kRows, 0) + ask + "\t\t\tRAID created successfully\n" +
                            kPressAnyKey + Screen(kRows, 0) + ask +
                            "\t\t\tError Creating RAID, 1026\n" + kPressAnyKey + Screen(kRows, 0) +
                            kExiting);
  // The second link position is 70000 - 65536 = 4464. The RAID count on the screens stays 0 after
  // the successful create because it is whatever the fake's script says.
  EXPECT_EQ(
      run.calls,
      Join({kStart, kPass, {"OstraneCreateRaid 1 2"}, kPass, {"OstraneCreateRaid 1 4464"}, kPass}));
}

// With a RAID count of 0, selections 2 to 4 return before their first prompt. Removing a RAID
// checks the count before anything else and calls nothing, so its pass is followed directly by the
// next.
TEST_F(InstallerMenuTest, WithoutRaidDevicesAssignAndRemoveAskNothing) {
  ScriptedRun run = Run("2\n\n3\n\n4\n\n5\n");
  EXPECT_EQ(run.status, 0);
  const std::string table = Screen(kRows, 0);
  EXPECT_EQ(run.screen, table + "\t\t\tPlease create a RAID to work with\n" + kPressAnyKey + table +
                            "\t\t\tPlease create a RAID to work with\n" + kPressAnyKey + table +
                            "\t\t\tNo RAID to remove.Create RAID.\n" + kPressAnyKey + table +
                            kExiting);
  // The assign and remove selections take their fresh count even so.
  EXPECT_EQ(run.calls, Join({kStart,
                             kPass,
                             {"OstraneGetDeviceCount"},
                             kPass,
                             {"OstraneGetDeviceCount"},
                             kPass,
                             kPass}));
}

TEST_F(InstallerMenuTest, AssignAndRemoveListOnlyChangersAndPassAnyNumberOn) {
  fake_.script().raidCount = 1;
  // The error lines print results in decimal: 0x0302 is 770, and 0x0305 below is 773.
  fake_.QueueResults("OstraneAssignDevice", {0, 0x0302});
  fake_.QueueResults("OstraneRemoveDevice", {0x0305, 0});
  // A tape drive (1) is not listed but is passed on when typed.
  ScriptedRun run = Run("2\n0\n5\n\n2\n65537\n1\n\n3\n0\n5\n\n3\n0\n0\n\n5\n");
  EXPECT_EQ(run.status, 0);
  const std::string table = Screen(kRows, 1);
  const std::string assign = "\t\t\tRAID Device No : \t\t\tDevice to assign : 0 5 ";
  const std::string remove = "\t\t\tRaid Device No : \t\t\tDevice to Remove : 0 5 ";
  EXPECT_EQ(run.screen,
            table + assign + "\t\t\tDevice assigned successfully\n" + kPressAnyKey + table +
                assign + "\t\t\tError Assigning device to raid, 770\n" + kPressAnyKey + table +
                remove + "\t\t\tError Removing device from raid, 773\n" + kPressAnyKey + table +
                remove + "\t\t\tDevice Removed successfully\n" + kPressAnyKey + table + kExiting);
  // The typed 65537 arrives as 1, its low 16 bits. The last 0 of each assign call is a constant
  // the menu passes, not an answer. In the final remove both numbers are a typed 0, which counts
  // as given because that is kept in a flag apart from the value.
  EXPECT_EQ(run.calls, Join({kStart,
                             kPass,
                             kFreshList,
                             {"OstraneAssignDevice 0 5 0"},
                             kPass,
                             kFreshList,
                             {"OstraneAssignDevice 1 1 0"},
                             kPass,
                             kFreshList,
                             {"OstraneRemoveDevice 0 5"},
                             kPass,
                             kFreshList,
                             {"OstraneRemoveDevice 0 0"},
                             kPass}));
}

TEST_F(InstallerMenuTest, RemoveRaid) {
  fake_.script().raidCount = 3;
  // RAID 9 gets 0x0203, shown as 515, and RAID 2 succeeds. Neither number is checked against the
  // count of 3; the library decides.
  fake_.QueueResults("OstraneRemoveRaid", {0x0203, 0});
  ScriptedRun run = Run("4\n9\n\n4\n2\n\n5\n");
  EXPECT_EQ(run.status, 0);
  const std::string table = Screen(kRows, 3);
  const std::string ask = "\t\t\tRaid Device No to remove: ";
  EXPECT_EQ(run.screen, table + ask + "\t\t\tError Removing RAID, 515\n" + kPressAnyKey + table +
                            ask + "\t\t\tRAID Removed successfully\n" + kPressAnyKey + table +
                            kExiting);
  EXPECT_EQ(run.calls,
            Join({kStart, kPass, {"OstraneRemoveRaid 9"}, kPass, {"OstraneRemoveRaid 2"}, kPass}));
}

// An answer that is no number, where no number was read before, is said and never acted on:
// the selection asks its other questions all the same and calls nothing. Once a number was
// read, an answer that is no number keeps it, as before.
TEST_F(InstallerMenuTest, ANumberNoOneTypedIsNeverActedOn) {
  // A count of 0 would end selections 2 to 4 before they ask anything, so the cases need at least
  // one RAID device.
  fake_.script().raidCount = 1;
  const std::string table = Screen(kRows, 1);
  const std::string assign = "\t\t\tRAID Device No : ";
  const std::string device = "\t\t\tDevice to assign : 0 5 ";
  const std::string noRaid = "\t\t\tNo number was given for RAID Device No.\n";
  const std::string noDevice = "\t\t\tNo number was given for Device to assign.\n";
  const struct {
    const char* name;
    const char* input;
    std::string screen;
    Calls calls;
    // Rows that leave this out expect the 0 of Exit; the row whose input runs out sets it.
    int status = 0;
  } kCases[] = {
      {"assign, neither typed", "2\nzq\nzq\n\n5\n",
       table + assign + noRaid + device + noDevice + kPressAnyKey + table + kExiting,
       Join({kStart, kPass, kFreshList, kPass})},
      // The pause takes the line's end after the second zq; "x5" is no number, so the
      // selection stays 2 and asks again, where the input ends. Nothing is assigned.
      {"assign, neither typed, then no selection", "2\nzq\nzq\nx5\n",
       table + assign + noRaid + device + noDevice + kPressAnyKey + table + assign,
       Join({kStart, kPass, kFreshList, kPass, {"OstraneGetDeviceCount"}}), kInputEnded},
      {"assign, the device not typed", "2\n0\nzq\n\n5\n",
       table + assign + device + noDevice + kPressAnyKey + table + kExiting,
       Join({kStart, kPass, kFreshList, kPass})},
      {"assign, then the RAID number kept", "2\n0\nzq\n\n2\nzq\n5\n\n5\n",
       table + assign + device + noDevice + kPressAnyKey + table + assign + device +
           "\t\t\tDevice assigned successfully\n" + kPressAnyKey + table + kExiting,
       Join({kStart, kPass, kFreshList, kPass, kFreshList, {"OstraneAssignDevice 0 5 0"}, kPass})},
      {"remove a device", "3\n-x\n0\n\n5\n",
       table + "\t\t\tRaid Device No : \t\t\tNo number was given for Raid Device No.\n" +
           "\t\t\tDevice to Remove : 0 5 " + kPressAnyKey + table + kExiting,
       Join({kStart, kPass, kFreshList, kPass})},
      {"create", "1\nx\n2\n\n5\n",
       table + "\t\t\tRAID level : \t\t\tNo number was given for RAID level.\n" +
           "\t\t\tEnter link position : " + kPressAnyKey + table + kExiting,
       Join({kStart, kPass, kPass})},
      {"remove a RAID device", "4\nzq\n\n5\n",
       table + "\t\t\tRaid Device No to remove: " +
           "\t\t\tNo number was given for Raid Device No to remove.\n" + kPressAnyKey + table +
           kExiting,
       Join({kStart, kPass, kPass})},
  };
  for (const auto& c : kCases) {
    // Every run enters the menu with a new state, so a number read in one case is not kept for the
    // next. The calls are compared from the start of each run as well.
    ScriptedRun run = Run(c.input);
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.screen, c.screen) << c.name;
    EXPECT_EQ(run.calls, c.calls) << c.name;
  }
}

TEST_F(InstallerMenuTest, TheMainTableKeepsItsStartUpLength) {
  // The count at start fails, so it stays 0; the lists take fresh counts that succeed.
  fake_.QueueResults("OstraneGetDeviceCount", {0x0101});
  // The assign selection needs a RAID device to get as far as its changer list, which shows 0 and
  // 5 although the main table is empty.
  fake_.script().raidCount = 1;
  ScriptedRun run = Run("2\n0\n0\n\n5\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.screen, Screen("", 1) +
                            "\t\t\tRAID Device No : \t\t\tDevice to assign : 0 5 "
                            "\t\t\tDevice assigned successfully\n" +
                            kPressAnyKey + Screen("", 1) + kExiting);
}

TEST_F(InstallerMenuTest, EndOfInputAtAnyPromptEndsTheRun) {
  fake_.script().raidCount = 1;
  struct Case {
    const char* input;
    // The text the screen must end with, which shows the prompt at which the input ran out. In the
    // row "1\n1\n0" no line end follows the 0, so the create is done and the pause is what finds
    // the end.
    std::string last;
  } const cases[] = {
      {"", "\t\t\tSelection : "},
      {"1\n", "\t\t\tRAID level : "},
      {"1\n1\n", "\t\t\tEnter link position : "},
      {"1\n1\n0", kPressAnyKey},
      {"2\n", "\t\t\tRAID Device No : "},
      {"2\n0\n", "\t\t\tDevice to assign : 0 5 "},
      {"3\n0\n", "\t\t\tDevice to Remove : 0 5 "},
      {"4\n", "\t\t\tRaid Device No to remove: "},
      {"0\n\n", "\t\t\tSelection : "},
  };
  for (const Case& c : cases) {
    ScriptedRun run = Run(c.input);
    EXPECT_EQ(run.status, kInputEnded) << c.input;
    // Taking the smaller size keeps the unsigned subtraction from wrapping. If the screen is
    // shorter than the expected ending, the whole screen is compared and the check fails with both
    // texts instead of substr throwing.
    EXPECT_EQ(run.screen.substr(run.screen.size() - std::min(c.last.size(), run.screen.size())),
              c.last)
        << c.input;
  }
}

}  // namespace
