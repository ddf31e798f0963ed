// The RAID setup menu and its screens against the scripted fake of the RAID setup library,
// with a person's answers as a script on standard input.
#include "raidadmin/raid_setup_menu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/key_store_file.h"
#include "raidadmin/raid_report.h"
#include "tests/console_script_testing.h"
#include "tests/fakes/fake_ostrane.h"

namespace {

using console_testing::kInputEnded;
using console_testing::kReturned;
using console_testing::ScopedEngineHome;
using console_testing::ScriptedRun;
using Calls = std::vector<std::string>;

// These tests type a whole session into RaidSetupMenu and compare what it showed and which library
// calls it made. A test scripts the fake's results, passes the answers to Run, and gets back how
// the run ended, the screen text and the call list. The expected screen is put together from the
// constants below, and Join does the same for the expected calls. Answers are not echoed, so
// prompts that follow each other stand side by side in the expected text. Most scripts end in 10,
// the Exit selection, because a script that runs out ends the run with kInputEnded instead of
// kReturned.
const std::string kMenu =
    "\n\n\t\t\tRAID Setup Utility\n"
    "\t\t\t=====================\n\n"
    "\t\t\t 1. Create RAID Device\n"
    "\t\t\t 2. Remove RAID Device\n"
    "\t\t\t 3. Assign RAID Drive \n"
    "\t\t\t 4. Remove RAID Drive\n"
    "\t\t\t 5. Display RAID Devices\n"
    "\t\t\t 6. Set RAID Level\n"
    "\t\t\t 7. Set RAID Link Position\n"
    "\t\t\t 10. Exit\n\n\t"
    "Enter Selection : ";
// This rule closes the device table's header and the table itself, and it also follows the RAID
// report on the create, remove and drive screens.
const std::string kRule = "-----------------------------------------------------------\n";
// The underline belongs to the screens with a title, selections 1 to 4. Display, set level and set
// link position print no title.
const std::string kUnderline = "\t\t\t=============================\n\n";
// The fake's two devices: a changer and a tape drive whose inquiry text fills its field.
const std::string kInquiry94(94, 'Q');
// Built from kRule and kInquiry94, so it must stay below them: these strings are initialized from
// top to bottom. The second row proves that an inquiry text without a terminating zero prints in
// full and stops at the end of its field.
const std::string kTable = "DeviceNo   Board  Bus  ScsiID  LUN  DeviceType  InquiryData\n" + kRule +
                           "0          0      0    1       0    17(CHANGER) CHGR 1.0\n"
                           "3          1      2    4       7    5 (TAPE)    " +
                           kInquiry94 + "\n" + kRule;
// The argument is the position in the device list, not the device number: the tape drive has
// number 3 but is asked for as 1.
const Calls kTableCalls = {"OstraneGetDeviceCount", "OstraneGetDeviceInfo 0",
                           "OstraneGetDeviceInfo 1"};
const std::string kPause = "Press Any Key to Continue.....\n";
// The report of AddRaids.
const std::string kReport =
    "Raid0:\nDevices:\nLevel:0\nStripeSize:2\nLink Position:0\nTape Size:0\n\n\n"
    "Raid1:\nDevices:3 \nLevel:1\nStripeSize:1\nLink Position:0\nTape Size:0\n\n\n";

// Builds one device record for the fake. Clearing it first leaves zeros after a short inquiry
// text, while a text as long as the field gets no terminator.
OstraneDeviceInfo Device(uint16_t no, uint16_t board, uint16_t bus, uint16_t id, uint16_t lun,
                         uint16_t type, const std::string& inquiry) {
  OstraneDeviceInfo d;
  std::memset(&d, 0, sizeof d);
  d.DeviceNo = no;
  d.Board = board;
  d.Bus = bus;
  d.ScsiID = id;
  d.LUN = lun;
  d.DeviceType = type;
  std::memcpy(d.InquiryData, inquiry.data(), std::min(inquiry.size(), sizeof d.InquiryData));
  return d;
}

// Puts the parts into one list in the order given, so the shared call lists can be mixed with
// single calls written in place.
Calls Join(std::initializer_list<Calls> parts) {
  Calls all;
  for (const Calls& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Scripts two devices for each test. The engine home starts without RAID keys, so the report
// prints nothing and makes no library calls unless a test calls AddRaids.
class RaidSetupMenuTest : public testing::Test {
 protected:
  void SetUp() override {
    // The reset has to come before the scripting below, or it would wipe the two devices again.
    fake_.Reset();
    fake_.script().deviceCount = 2;
    fake_.script().devices = {Device(0, 0, 0, 1, 0, 17, "CHGR 1.0"),
                              Device(3, 1, 2, 4, 7, 5, kInquiry94)};
  }

  // Runs the menu with `input` as everything the person types. The second function hands over the
  // fake's call list, which comes back as `calls` beside the status and the screen text.
  ScriptedRun Run(const std::string& input) {
    return console_testing::RunScripted(
        input, [] { RaidSetupMenu(); }, [] { return fakes::FakeOstrane::Get().Calls(); });
  }

  // Gives the report RAID device 0 without members and RAID device 1 with drive 3.
  void AddRaids() {
    // The report needs both halves: the RAID0 and RAID1 keys in the engine home tell it which
    // numbers to ask about, and the fake's records below answer those questions.
    platform::KeyStoreFile store(home_.path());
    ASSERT_TRUE(store
                    .Update([](platform::KeyStore& s) {
                      s.CreateKey(std::string(kTapeEngineKey) + "\\RAID0");
                      return s.CreateKey(std::string(kTapeEngineKey) + "\\RAID1");
                    })
                    .ok());
    OstraneRaidInfo r;
    // Zeros give RAID 0 no members, level 0 and link position 0, which is why kReport shows an
    // empty "Devices:" for it.
    std::memset(&r, 0, sizeof r);
    r.StripeSize = 2;
    fake_.script().raids[0] = r;
    // The record is reused for RAID 1 after RAID 0 has been stored, so fields not set here, such
    // as the link position, stay zero.
    r.RaidNo = 1;
    r.DeviceCount = 1;
    r.Devices[0] = 3;
    r.Level = 1;
    r.StripeSize = 1;
    fake_.script().raids[1] = r;
  }

  ScopedEngineHome home_;
  fakes::FakeOstrane& fake_ = fakes::FakeOstrane::Get();
};

TEST_F(RaidSetupMenuTest, SelectionsWithoutAnItemRedrawTheMenu) {
  // "abc" is no number: the selection keeps 11, which does nothing either.
  ScriptedRun run = Run("0\n8\n9\n-1\n11\nabc\n10\n");
  EXPECT_EQ(run.status, kReturned);
  std::string want;
  // Seven reads, each after a fresh menu: six selections that do nothing, then 10, which leaves
  // without another redraw.
  for (int i = 0; i < 7; ++i) want += kMenu;
  EXPECT_EQ(run.screen, want);
  // The library is initialized once on entry, however often the menu is redrawn.
  EXPECT_EQ(run.calls, (Calls{"OstraneInitialize"}));
}

TEST_F(RaidSetupMenuTest, CreateScreenKeepsLevelAndLinkPositionUntilReadAgain) {
  fake_.script().nextRaid = 4;
  // One result for each pass. The refused second creation uses up no number in the fake, so the
  // passes that succeed report 4 and then 5.
  fake_.QueueResults("OstraneCreateRaid", {0, 0x0402, 0});
  // Pass 1: level 1, position 3. Pass 2: level and position are no numbers, so both keep
  // their values. Pass 3: position 7. Answers other than y/n are read past without a word.
  ScriptedRun run = Run("1\n1\n3\nxq\nY\nfoo bar\ny\nx 7\nn\n10\n");
  EXPECT_EQ(run.status, kReturned);
  const std::string screen = "\n\n\t\t\tCreate RAID Drive Menu\n" + kUnderline;
  const std::string ask = "RAID Level : RAID Link Position : ";
  const std::string again = "Create Another RAID Drive? y/n : ";
  EXPECT_EQ(run.screen, kMenu + screen + kTable + ask + "RAID Device:4 created successfully\n" +
                            kRule + again + kTable + ask + "Error Creating RAID device\n" + kRule +
                            again + kTable + ask + "RAID Device:5 created successfully\n" + kRule +
                            again + kMenu);
  // The second pass repeats "1 3" because "foo" and "bar" answer one prompt each and neither
  // replaces the number read before. In the third pass "x" keeps level 1 and 7 replaces position
  // 3.
  EXPECT_EQ(run.calls, Join({{"OstraneInitialize"},
                             kTableCalls,
                             {"OstraneCreateRaid 1 3"},
                             kTableCalls,
                             {"OstraneCreateRaid 1 3"},
                             kTableCalls,
                             {"OstraneCreateRaid 1 7"}}));
}

// An answer that is not a number, where none was read into that number before, is said to
// be no number, and nothing is done with the value the screen started with. Once a number was
// read, a later answer that is not one keeps it (CreateScreenKeepsLevelAndLinkPosition...).
TEST_F(RaidSetupMenuTest, NumberPromptsNeverActOnAValueNoOneTyped) {
  // The answer "foo bar" is taken one word per prompt, so a single typed line draws both messages.
  const std::string createAsk =
      "RAID Level : No number was given for RAID Level.\n"
      "RAID Link Position : No number was given for RAID Link "
      "Position.\n";
  const std::string noRaid = "No number was given for RAID Device No.\n";
  // The device prompt changes with the RAID number, so the message uses the fixed words "the
  // device" instead.
  const std::string noDevice = "No number was given for the device.\n";
  // `shown` is only searched for in the screen, while `calls` must match the whole run. That exact
  // match is what proves that no change was requested with a starting value. One missing number is
  // enough to stop the call: in "remove drive" device 3 was typed but the RAID number was not. The
  // prompt may still show the starting value, as "RAID0" does in "assign, both answers".
  struct Case {
    const char* name;
    const char* input;
    std::string shown;  // the screen holds this
    Calls calls;        // every call of the run
  } const kCases[] = {
      {"create", "1\nfoo bar\nn\n10\n", createAsk + kRule,
       Join({{"OstraneInitialize"}, kTableCalls})},
      {"create, the position only", "1\n1\nbar\nn\n10\n",
       "RAID Level : RAID Link Position : No number was given for RAID Link Position.\n",
       Join({{"OstraneInitialize"}, kTableCalls})},
      {"remove RAID", "2\nzq\nn\n10\n", "RAID No : No number was given for RAID No.\n",
       Join({{"OstraneInitialize"}, kTableCalls})},
      {"assign, both answers", "3\nzq\nzq\nn\n10\n",
       "RAID Device No : " + noRaid + "Device to assign to RAID0: " + noDevice,
       Join({{"OstraneInitialize"}, kTableCalls})},
      {"assign, the device on a second pass", "3\n1\nzq\ny\n4\nn\n10\n",
       "Device to assign to RAID1: " + noDevice,
       Join({{"OstraneInitialize"}, kTableCalls, kTableCalls, {"OstraneAssignDevice 1 4 1"}})},
      {"remove drive", "4\nzq\n3\nn\n10\n", "RAID Device No : " + noRaid,
       Join({{"OstraneInitialize"}, kTableCalls})},
      {"set level",
       "6\nx\n1\n\n10\n",
       "RAID No : No number was given for RAID No.\n",
       {"OstraneInitialize"}},
      {"set link position",
       "7\n3\nx\n\n10\n",
       "RAID Link Position : No number was given for RAID Link Position.\n",
       {"OstraneInitialize"}},
  };
  for (const Case& c : kCases) {
    fake_.Reset();
    // Called by hand because the framework runs it once per test, not once per case. It restores
    // the two devices that kTableCalls expects.
    SetUp();
    ScriptedRun run = Run(c.input);
    EXPECT_EQ(run.status, kReturned) << c.name;
    EXPECT_NE(run.screen.find(c.shown), std::string::npos) << c.name << "\n" << run.screen;
    EXPECT_EQ(run.calls, c.calls) << c.name;
  }
}

TEST_F(RaidSetupMenuTest, CreateScreenShowsTheReportAfterEachCreation) {
  AddRaids();
  // The report follows a refused creation as well as one that succeeded.
  fake_.QueueResults("OstraneCreateRaid", {0, 0x0402});
  // Pass one creates level 1 at position 0 and pass two level 7 at position 0. The typed 0 equals
  // the starting position but counts as given, so the call is made.
  ScriptedRun run = Run("1\n1\n0\ny\n7\n0\nn\n10\n");
  EXPECT_EQ(run.status, kReturned);
  const std::string ask = "RAID Level : RAID Link Position : ";
  const std::string again = "Create Another RAID Drive? y/n : ";
  EXPECT_EQ(run.screen, kMenu + "\n\n\t\t\tCreate RAID Drive Menu\n" + kUnderline + kTable + ask +
                            "RAID Device:0 created successfully\n" + kReport + kRule + again +
                            kTable + ask + "Error Creating RAID device\n" + kReport + kRule +
                            again + kMenu);
  // The report asks about each RAID key once per pass. Its text stays the same after both
  // creations, since the fake's records come from AddRaids and a creation does not add to them.
  const Calls report = {"OstraneGetRaidInfo 0", "OstraneGetRaidInfo 1"};
  EXPECT_EQ(run.calls, Join({{"OstraneInitialize"},
                             kTableCalls,
                             {"OstraneCreateRaid 1 0"},
                             report,
                             kTableCalls,
                             {"OstraneCreateRaid 7 0"},
                             report}));
}

TEST_F(RaidSetupMenuTest, RemoveRaidScreenAsksTheNumberEveryPass) {
  AddRaids();
  // RAID 9 is refused and RAID 1 is then removed. The capital "N" ends the screen just as a small
  // one would.
  fake_.QueueResults("OstraneRemoveRaid", {0x0203, 0});
  ScriptedRun run = Run("2\n9\ny\n1\nN\n10\n");
  EXPECT_EQ(run.status, kReturned);
  // Table and report come before the question here, so the person sees the RAID numbers first. On
  // the create screen the report comes after the attempt.
  const std::string pass = kTable + kReport + kRule + "RAID No : ";
  const std::string again = "Remove Another RAID? y/n : ";
  EXPECT_EQ(run.screen, kMenu + "\n\n\t\t\tRemove RAID Drive Menu\n" + kUnderline + pass +
                            "Error Removing RAID\n" + again + pass +
                            "RAID Device Removed successfully\n" + again + kMenu);
  const Calls report = {"OstraneGetRaidInfo 0", "OstraneGetRaidInfo 1"};
  EXPECT_EQ(run.calls, Join({{"OstraneInitialize"},
                             kTableCalls,
                             report,
                             {"OstraneRemoveRaid 9"},
                             kTableCalls,
                             report,
                             {"OstraneRemoveRaid 1"}}));
}

TEST_F(RaidSetupMenuTest, AssignScreenAsksTheRaidOnceAndOffersToForce) {
  // Careful assignment of 2 refused, forced on yes; of 3 accepted; of 4 refused, not forced
  // on no; of 5 refused, forced, refused again.
  fake_.QueueResults("OstraneAssignDevice", {0x0302, 0, 0, 0x0301, 0x0302, 0x0304});
  ScriptedRun run = Run("3\n1\n2\ny\ny\n3\ny\n4\nn\ny\n5\ny\nn\n10\n");
  EXPECT_EQ(run.status, kReturned);
  const std::string pass = kTable + kRule;
  const std::string again = "Assign Another RAID Drive? y/n : ";
  // Shown after each refused first attempt. The answer that follows in the script belongs to the
  // force question, and the next one to "Assign Another".
  const std::string refused = "Error Assigning device to RAID\nForce Assignment? (Y/N)\n";
  EXPECT_EQ(run.screen, kMenu + "\n\n\t\t\tAssign RAID Drive Menu\n" + kUnderline + pass +
                            "RAID Device No : Device to assign to RAID1: " + refused +
                            "Device assigned successfully\n" + again + pass +
                            "Device to assign to RAID1: Device assigned successfully\n" + again +
                            pass + "Device to assign to RAID1: " + refused + again + pass +
                            "Device to assign to RAID1: " + refused +
                            "Error Assigning device to RAID\n" + again + kMenu);
  // The last argument is the check flag: 1 on the first attempt, 0 when forced. Device 4 has no
  // second call because its force question was answered no.
  EXPECT_EQ(run.calls, Join({{"OstraneInitialize"},
                             kTableCalls,
                             {"OstraneAssignDevice 1 2 1", "OstraneAssignDevice 1 2 0"},
                             kTableCalls,
                             {"OstraneAssignDevice 1 3 1"},
                             kTableCalls,
                             {"OstraneAssignDevice 1 4 1"},
                             kTableCalls,
                             {"OstraneAssignDevice 1 5 1", "OstraneAssignDevice 1 5 0"}}));
}

TEST_F(RaidSetupMenuTest, RemoveDriveScreenHasNoForceQuestion) {
  // The first removal is refused and the second, for the same device, succeeds. A refusal goes
  // straight to the "Another" question, so the script has no answer for forcing.
  fake_.QueueResults("OstraneRemoveDevice", {0x0305, 0});
  // The device of pass 2 is no number: it stays 2.
  ScriptedRun run = Run("4\n0\n2\ny\nzz\nn\n10\n");
  EXPECT_EQ(run.status, kReturned);
  const std::string pass = kTable + kRule;
  const std::string again = "Remove Another RAID Drive? y/n : ";
  EXPECT_EQ(run.screen, kMenu + "\n\n\t\t\tRemove RAID Drive Menu\n" + kUnderline + pass +
                            "RAID Device No : Device to Remove from RAID0: "
                            "Error Removing device from RAID\n" +
                            again + pass +
                            "Device to Remove from RAID0: Device Removed successfully\n" + again +
                            kMenu);
  // RAID 0 was typed, so it counts as a given number even though it equals the starting value, and
  // it is kept for the second pass without being asked again.
  EXPECT_EQ(run.calls, Join({{"OstraneInitialize"},
                             kTableCalls,
                             {"OstraneRemoveDevice 0 2"},
                             kTableCalls,
                             {"OstraneRemoveDevice 0 2"}}));
}

TEST_F(RaidSetupMenuTest, DisplayIsTheReportAndAPause) {
  AddRaids();
  // The pause takes one character; nothing is dropped after it, so the rest of that line is
  // the next selection.
  ScriptedRun run = Run("5\nx10\n");
  // If the rest of the line were dropped after the pause, 10 would go with it and the run would
  // end with kInputEnded.
  EXPECT_EQ(run.status, kReturned);
  EXPECT_EQ(run.screen, kMenu + kReport + kPause + kMenu);
  EXPECT_EQ(run.calls,
            (Calls{"OstraneInitialize", "OstraneGetRaidInfo 0", "OstraneGetRaidInfo 1"}));
}

TEST_F(RaidSetupMenuTest, DriveScreensShowTheReportOnEveryPass) {
  AddRaids();
  // Each function has its own queue, so the results of the assign screen cannot be used up by the
  // remove screen that follows in the same run.
  fake_.QueueResults("OstraneAssignDevice", {0x0302, 0, 0});
  fake_.QueueResults("OstraneRemoveDevice", {0, 0x0305});
  // Assign: 2 refused, then forced after an answer that is neither yes nor no; 4 accepted.
  // Remove drive: 3 removed, then refused.
  ScriptedRun run = Run("3\n1\n2\nq\nY\ny\n4\nn\n4\n1\n3\ny\n3\nn\n10\n");
  EXPECT_EQ(run.status, kReturned);
  const std::string pass = kTable + kReport + kRule;
  const std::string assignAgain = "Assign Another RAID Drive? y/n : ";
  const std::string removeAgain = "Remove Another RAID Drive? y/n : ";
  // The second screen asks for the RAID number again: it is kept between passes of one screen, not
  // between screens. In the script the first 4 is therefore a device and the second 4 the menu
  // selection.
  EXPECT_EQ(run.screen,
            kMenu + "\n\n\t\t\tAssign RAID Drive Menu\n" + kUnderline + pass +
                "RAID Device No : Device to assign to RAID1: Error Assigning device to RAID\n"
                "Force Assignment? (Y/N)\nDevice assigned successfully\n" +
                assignAgain + pass + "Device to assign to RAID1: Device assigned successfully\n" +
                assignAgain + kMenu + "\n\n\t\t\tRemove RAID Drive Menu\n" + kUnderline + pass +
                "RAID Device No : Device to Remove from RAID1: Device Removed successfully\n" +
                removeAgain + pass +
                "Device to Remove from RAID1: Error Removing device from RAID\n" + removeAgain +
                kMenu);
  const Calls report = {"OstraneGetRaidInfo 0", "OstraneGetRaidInfo 1"};
  EXPECT_EQ(run.calls, Join({{"OstraneInitialize"},
                             kTableCalls,
                             report,
                             {"OstraneAssignDevice 1 2 1", "OstraneAssignDevice 1 2 0"},
                             kTableCalls,
                             report,
                             {"OstraneAssignDevice 1 4 1"},
                             kTableCalls,
                             report,
                             {"OstraneRemoveDevice 1 3"},
                             kTableCalls,
                             report,
                             {"OstraneRemoveDevice 1 3"}}));
}

TEST_F(RaidSetupMenuTest, LevelAndLinkPositionScreens) {
  // `want` is the text between the menu and the pause. The numbers are passed on as 16 bits: 70001
  // becomes 70001 - 65536 = 4465, and -1 becomes 65535. In "level set" the text typed past the
  // pause's one character must be dropped, or it would be read as a selection that is no number,
  // keep 6 and open the screen again.
  struct Case {
    const char* name;
    const char* input;
    uint16_t result;
    std::string want;
    Calls calls;
  } const cases[] = {
      {"level set",
       "6\n2\n1\nrest of line\n\n10\n",
       0,
       "RAID No : RAID Level : RAID Level successfully set\n",
       {"OstraneSetRaidLevel 2 1"}},
      {"level refused",
       "6\n2\n70001\n\n10\n",
       0x0402,
       "RAID No : RAID Level : Error Setting RAID Level\n",
       {"OstraneSetRaidLevel 2 4465"}},
      {"position set",
       "7\n3\n9\n\n10\n",
       0,
       "RAID No : RAID Link Position : RAID Link Position successfully set\n",
       {"OstraneSetLinkPosition 3 9"}},
      {"position refused",
       "7\n0\n-1\n\n10\n",
       0x0203,
       "RAID No : RAID Link Position : Error Setting RAID Link Position\n",
       {"OstraneSetLinkPosition 0 65535"}},
  };
  for (const Case& c : cases) {
    // Unlike the other loop that resets the fake, this one does not restore the devices, because
    // neither screen prints the device table.
    fake_.Reset();
    fake_.SetResult("OstraneSetRaidLevel", c.result);
    fake_.SetResult("OstraneSetLinkPosition", c.result);
    ScriptedRun run = Run(c.input);
    EXPECT_EQ(run.status, kReturned) << c.name;
    EXPECT_EQ(run.screen, kMenu + c.want + kPause + kMenu) << c.name;
    EXPECT_EQ(run.calls, Join({{"OstraneInitialize"}, c.calls})) << c.name;
  }
}

TEST_F(RaidSetupMenuTest, ADeviceTableWithoutDevicesIsHeaderAndTwoRules) {
  // The fake still holds two device records. The table goes by the count alone, so it prints no
  // rows.
  fake_.script().deviceCount = 0;
  ScriptedRun run = Run("1\n0\n0\nn\n10\n");
  // With no rows between them, the rule under the header and the closing rule meet.
  EXPECT_NE(run.screen.find(kUnderline +
                            "DeviceNo   Board  Bus  ScsiID  LUN  DeviceType  "
                            "InquiryData\n" +
                            kRule + kRule + "RAID Level : "),
            std::string::npos)
      << run.screen;
}

TEST_F(RaidSetupMenuTest, EndOfInputAtAnyPromptEndsTheRun) {
  // The refusal is needed for the case that stops at the force question; an accepted assignment
  // would go on to "Assign Another".
  fake_.SetResult("OstraneAssignDevice", 0x0302);
  // Each script stops just before the answer to `lastPrompt`. The "x" in the fourth case is
  // neither yes nor no, so the question reads on and meets the end of input.
  struct Case {
    const char* input;
    const char* lastPrompt;
  } const cases[] = {
      {"", "Enter Selection : "},
      {"1\n", "RAID Level : "},
      {"1\n0\n", "RAID Link Position : "},
      {"1\n0\n0\nx", "Create Another RAID Drive? y/n : "},
      {"2\n", "RAID No : "},
      {"3\n", "RAID Device No : "},
      {"3\n1\n", "Device to assign to RAID1: "},
      {"3\n1\n2\n", "Force Assignment? (Y/N)\n"},
      {"4\n1\n2\n", "Remove Another RAID Drive? y/n : "},
      {"5\n", "Press Any Key to Continue.....\n"},
      {"6\n1\n", "RAID Level : "},
      {"7\n1\n2\n", "Press Any Key to Continue.....\n"},
  };
  for (const Case& c : cases) {
    ScriptedRun run = Run(c.input);
    EXPECT_EQ(run.status, kInputEnded) << c.input;
    const std::string last = c.lastPrompt;
    // Compares the tail of the screen. The min keeps the start position from wrapping below zero
    // when the screen is shorter than the prompt, so such a case fails as a plain mismatch instead
    // of throwing from substr.
    EXPECT_EQ(run.screen.substr(run.screen.size() - std::min(last.size(), run.screen.size())), last)
        << c.input;
  }
}

}  // namespace
