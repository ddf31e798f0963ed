// The RAID device management menu and its items against the scripted fake tape service, with
// a person's answers as a script on standard input.
#include "raidadmin/raid_device_menu.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "raidadmin/raid_device_menu_testing.h"
#include "tests/console_script_testing.h"
#include "tests/fakes/fake_oxl.h"
#include "toolbase/run_config.h"

namespace {

using console_testing::kInputEnded;
using console_testing::kReturned;
using console_testing::ScriptedRun;
using Calls = std::vector<std::string>;

using raid_device_menu_testing::kAskRaid;
using raid_device_menu_testing::kMenu;
using raid_device_menu_testing::kPause;
// The fake records each service call as a name followed by its arguments, and the tests compare
// the whole list in order. A run that gets a handle starts with this entry and ends with kClose. A
// run whose open fails has this entry alone.
const std::string kOpen = "OXLCreateHandle 8 TEST";
const std::string kClose = "OXLCloseHandle";
// What the child prints after the menu returned: the format records the fake saw.
const char kFormatMarker[] = "#format#";

// Counted in the child that runs the menu, so the parent's copy stays 0. The child therefore
// prints the count after "#merge#", and the test reads it from the screen.
int g_mergeRuns = 0;
int32_t FakeMergeTest() {
  ++g_mergeRuns;
  std::printf("[merge test]\n");
  return 0;
}

// Zeroes the whole record first, so fields the caller doesn't name have a known value. The default
// present of 1 is the one value for which PrintDeviceResults prints an entry.
OXLDeviceResult Entry(uint16_t device, int32_t ret, uint8_t present = 1) {
  OXLDeviceResult r;
  std::memset(&r, 0, sizeof r);
  r.Ret = ret;
  r.LDN = device;
  r.present = present;
  return r;
}

// Drives the menu as a person would. A test scripts the fake, then Run feeds the typed lines to a
// child and returns its exit status, its screen and the calls the fake recorded. The child is
// needed because input that ends terminates the program, which would otherwise take the test
// runner with it.
class RaidDeviceMenuTest : public testing::Test {
 protected:
  // The framework calls this once per TEST_F. Tests that loop over cases call it again at the top
  // of each pass, because the fake and the configuration are shared and would carry one case's
  // script into the next.
  void SetUp() override {
    fake_.Reset();
    ResetTestConfig();
    g_mergeRuns = 0;
  }

  // Runs the menu in a child; after it returns, the child prints each format record as
  // "#format#name|mode|session|expires-in-seconds" before the calls.
  ScriptedRun Run(const std::string& input) {
    // The first function is the child's work and the second collects its calls. The calls are
    // reported even when the input ends early, which lets EndOfInputClosesTheHandle check for the
    // closing call.
    return console_testing::RunScripted(
        input,
        [] {
          RaidDeviceManagementMenu(FakeMergeTest);
          // Reached only when the menu returns. A child that ends at the end of its input prints
          // none of the lines that start with '#'.
          for (const OXLFormatParams& p : fakes::FakeOxl::Get().FormatParams()) {
            // One byte longer than the field and zeroed, so a name that fills tapeName with no
            // terminator still prints as a proper string.
            char name[sizeof p.tapeName + 1] = {};
            std::memcpy(name, p.tapeName, sizeof p.tapeName);
            const uint32_t expires = p.expirationDate;
            // The expiry is printed as seconds from now, since the absolute time differs on each
            // run. Both operands are widened to a signed type first, so an expiry in the past
            // would show as a negative number rather than wrap.
            std::printf("%s%s|%d|%d|%lld\n", kFormatMarker, name, p.formatMode, p.sessionNo,
                        static_cast<long long>(expires) - static_cast<long long>(time(nullptr)));
          }
          const auto params = fakes::FakeOxl::Get().HandleParams();
          if (!params.empty()) {
            // The configured server name is printed next to the one passed to the service, so a
            // test can see both in a single line.
            std::printf("#handle#%s|%u|%s\n", params[0].serverName, params[0].connectionKind,
                        testConfig.serverName);
          }
          std::printf("#merge#%d\n", g_mergeRuns);
        },
        [] { return fakes::FakeOxl::Get().Calls(); });
  }

  fakes::FakeOxl& fake_ = fakes::FakeOxl::Get();
};

// The screen of one item between the menu and the pause, and the calls between opening and
// closing the menu's handle. The script selects the item, answers it, then the pause and 15.
struct ItemCase {
  // Doubles as input: the text before the first blank is typed as the selection, so "10 plain
  // group" types 10. The whole name labels a failed check.
  const char* name;
  std::string answers;  // after the selection's line
  std::function<void(fakes::FakeOxl&)> script;
  std::string screen;
  Calls calls;
};

// Builds the expected line separately from PrintDeviceResults, so a change to its format shows up
// as a mismatch. Format(2, 169) gives " LDN:2 Ret:169 000000A9h" and a newline. The cast is there
// because %X takes an unsigned value.
std::string Format(uint16_t device, int32_t ret) {
  char line[64];
  std::snprintf(line, sizeof line, " LDN:%d Ret:%d %8.8Xh\n", device, ret,
                static_cast<uint32_t>(ret));
  return line;
}

const std::string kNoRaid = "No number was given for RAID Device No.\n";

// Gives the items that print per-device results two entries with result 0, matching the `results`
// text in the table below.
void TwoMembers(fakes::FakeOxl& f) { f.script().deviceResults = {Entry(1, 0), Entry(2, 0)}; }

TEST_F(RaidDeviceMenuTest, EachItemShowsItsResultAndPassesItsArguments) {
  const std::string results = Format(1, 0) + Format(2, 0);
  // Each row covers one item on one path. Some rows pin down conversions: the typed device number
  // is cut to 16 bits, so 70000 reaches the service as 70000 - 65536 = 4464, and compression is
  // passed as -1 for yes and 0 for no. Error rows expect the error line with no device results
  // after it.
  const ItemCase kCases[] = {
      {"1 count",
       "",
       [](fakes::FakeOxl& f) {
         f.script().raidCount = 3;
         f.script().raidMaximum = 32;
       },
       "Num:3    MAX:32\n",
       {"OXLRAIDGetDeviceCount 255"}},
      {"1 count fails",
       "",
       [](fakes::FakeOxl& f) { f.SetResult("OXLRAIDGetDeviceCount", 172); },
       "Error Getting Number of Devices\n",
       {"OXLRAIDGetDeviceCount 255"}},
      {"2 info",
       "3\n",
       [](fakes::FakeOxl& f) {
         OXLRAIDInfo& i = f.script().raidInfo;
         i.level = 1;
         i.deviceCount = 3;
         i.devices[0] = 1;
         i.devices[1] = 2;
         i.devices[2] = 9;
         i.stripSize = 64;
         i.tapeFlag = 3;
         // All eight hex digits are used here, while tapeFlag's 3 must be padded to 00000003.
         // Together they check the width and the unsigned printing of both flags.
         i.capFlag = 0xDEADBEEF;
       },
       kAskRaid + "RAID successfully received RAID info\nNo of tape devices: 3\n"
                  "   Device: 1   Device: 2   Device: 9\nRAID Level: 1\nRAID Strip Size: 64\n"
                  "RAID Tape Flag: 00000003\nRAID Cap Flag: DEADBEEF\n",
       {"OXLRAIDGetInfo 3"}},
      {"2 info fails",
       "70000\n",
       [](fakes::FakeOxl& f) { f.SetResult("OXLRAIDGetInfo", 167); },
       kAskRaid + "Error Get RAID info\n",
       {"OXLRAIDGetInfo 4464"}},
      {"4 erase",
       "0\n",
       TwoMembers,
       kAskRaid + "RAID successfully erased\n" + results,
       {"OXLRAIDErase 0 0"}},
      {"4 erase refused",
       "0\n",
       [](fakes::FakeOxl& f) { f.SetResult("OXLRAIDErase", 153); },
       kAskRaid + "Error erasing RAID: 153\n",
       {"OXLRAIDErase 0 0"}},
      {"5 compression n after skipped characters",
       "1\nxq n\n",
       TwoMembers,
       kAskRaid + "Set Compression On (Y/N)?RAID successfully set the compression\n" + results,
       {"OXLRAIDSetCompression 1 0"}},
      {"5 compression Y",
       "1\nabcY\n",
       TwoMembers,
       kAskRaid + "Set Compression On (Y/N)?RAID successfully set the compression\n" + results,
       {"OXLRAIDSetCompression 1 -1"}},
      {"5 compression fails",
       "1\ny\n",
       [](fakes::FakeOxl& f) { f.SetResult("OXLRAIDSetCompression", 167); },
       kAskRaid + "Set Compression On (Y/N)?Error setting RAID compression: 167\n",
       {"OXLRAIDSetCompression 1 -1"}},
      {"6 eject",
       "0\n",
       TwoMembers,
       kAskRaid + "RAID successfully ejected\n" + results,
       {"OXLRAIDEject 0"}},
      {"6 eject fails",
       "0\n",
       [](fakes::FakeOxl& f) { f.SetResult("OXLRAIDEject", 154); },
       kAskRaid + "Error ejecting RAID: 154\n",
       {"OXLRAIDEject 0"}},
      {"7 rebuild",
       "0\n",
       [](fakes::FakeOxl& f) {
         // The service hands these two numbers back, and the item prints them after its success
         // line. They are not typed by the user, unlike in item 8.
         f.script().buildDevice = 1;
         f.script().rebuildDevice = 2;
       },
       kAskRaid + "RAID Media successfully Rebuilt\nRAID Build No:1\nRAID ReBuild No:2\n",
       {"OXLRAIDRebuild 0"}},
      {"7 nothing to rebuild",
       "0\n",
       [](fakes::FakeOxl& f) { f.SetResult("OXLRAIDRebuild", 177); },
       kAskRaid + "Error ReBuilding: 177\n",
       {"OXLRAIDRebuild 0"}},
      {"8 rebuild media",
       "0\n1\n2\n",
       [](fakes::FakeOxl& f) { f.script().deviceResults = {Entry(2, 0)}; },
       kAskRaid + "Build Device No : ReBuild Device No : RAID Media successfully Rebuilt\n" +
           Format(2, 0),
       {"OXLRAIDRebuildMedia 0 1 2"}},
      {"8 rebuild media refused",
       "0\n2\n1\n",
       [](fakes::FakeOxl& f) { f.SetResult("OXLRAIDRebuildMedia", 153); },
       kAskRaid + "Build Device No : ReBuild Device No : Error ReBuilding Media: 153\n",
       {"OXLRAIDRebuildMedia 0 2 1"}},
      {"9 tape info",
       "0\n",
       [](fakes::FakeOxl& f) {
         OXLRAIDTapeInfo& t = f.script().tapeInfo;
         // The expected screen has exactly 24 N's, so printing must stop at the end of the field
         // instead of looking for a terminator.
         std::memset(t.tapeName, 'N', sizeof t.tapeName);  // a name that fills its field
         t.randomId = -5;
         t.sequence = 2;
         t.formatCode = 65535;
         t.mediaType = 200;
         // Printed in decimal, so 0x58 appears as 88. The expiry below is likewise shown as a raw
         // number of seconds, not as a date.
         t.densityCode = 0x58;
         t.expirationDate = 1700000000;
         t.blockSize = 65536;
       },
       kAskRaid +
           "RAID successfully received RAID tape info\n\nRAID Tape Name: " + std::string(24, 'N') +
           "\nRAID Tape Random Id: -5\nRAID Tape sequence: 2\nRAID Tape formatCode: 65535\n"
           "RAID Tape medida Type: 200\nRAID Tape density Code: 88\n"
           "RAID Tape expiration Date: 1700000000\nRAID Tape block Size: 65536\n",
       {"OXLRAIDGetTapeInfo 0"}},
      {"9 tape info fails",
       "0\n",
       [](fakes::FakeOxl& f) { f.SetResult("OXLRAIDGetTapeInfo", 154); },
       kAskRaid + "Error Get RAID info\n",
       {"OXLRAIDGetTapeInfo 0"}},
      // An answer that is not a number, where none was given before: the item says so, asks
      // its other questions all the same, and calls nothing.
      {"2 info without a number", "zq\n", [](fakes::FakeOxl&) {}, kAskRaid + kNoRaid, {}},
      {"3 format without a number",
       "zq\nNAME\n",
       [](fakes::FakeOxl&) {},
       kAskRaid + kNoRaid + " Enter Tape Name:",
       {}},
      {"4 erase without a number", "-x\n", [](fakes::FakeOxl&) {}, kAskRaid + kNoRaid, {}},
      {"5 compression without a number",
       "zq\ny\n",
       [](fakes::FakeOxl&) {},
       kAskRaid + kNoRaid + "Set Compression On (Y/N)?",
       {}},
      {"6 eject without a number", "zq\n", [](fakes::FakeOxl&) {}, kAskRaid + kNoRaid, {}},
      {"7 rebuild without a number", "zq\n", [](fakes::FakeOxl&) {}, kAskRaid + kNoRaid, {}},
      {"8 rebuild media without the build device",
       "0\nzq\n2\n",
       [](fakes::FakeOxl&) {},
       kAskRaid + "Build Device No : No number was given for Build Device No.\n"
                  "ReBuild Device No : ",
       {}},
      {"9 tape info without a number", "zq\n", [](fakes::FakeOxl&) {}, kAskRaid + kNoRaid, {}},
      {"10 RAID group",
       "RGROUP0\n",
       [](fakes::FakeOxl& f) { f.script().groupType = 1; },
       "GroupName: RGROUP0 is RAID Group\n",
       {"OXLGetGroupType RGROUP0"}},
      {"10 plain group",
       "TAPE3 more\n",
       [](fakes::FakeOxl& f) { f.script().groupType = 0; },
       "GroupName: TAPE3 is NOT RAID Group\n",
       {"OXLGetGroupType TAPE3"}},
      {"10 other type prints nothing",
       "G\n",
       [](fakes::FakeOxl& f) { f.script().groupType = 2; },
       "GroupName: ",
       {"OXLGetGroupType G"}},
      {"10 no such group",
       "NOPE\n",
       [](fakes::FakeOxl& f) { f.SetResult("OXLGetGroupType", 152); },
       "GroupName: Error GetGroupType\n",
       {"OXLGetGroupType NOPE"}},
      {"10 long name keeps 127 characters",
       std::string(200, 'g') + "\n",
       [](fakes::FakeOxl& f) { f.script().groupType = 1; },
       "GroupName: " + std::string(127, 'g') + " is RAID Group\n",
       {"OXLGetGroupType " + std::string(127, 'g')}},
  };
  for (const ItemCase& c : kCases) {
    SetUp();
    c.script(fake_);
    const std::string selection = std::string(c.name).substr(0, std::string(c.name).find(' '));
    // After the item's own answers, the empty line satisfies the pause and 15 leaves the menu.
    // Without these two the run would finish as ended input instead of kReturned.
    ScriptedRun run = Run(selection + "\n" + c.answers + "\n15\n");
    EXPECT_EQ(run.status, kReturned) << c.name;
    // The expected screens contain no '#', so cutting at the first one drops what the child
    // printed after the menu returned. The second kMenu shows that the menu came back before 15
    // was read.
    EXPECT_EQ(run.screen.substr(0, run.screen.find('#')), kMenu + c.screen + kPause + kMenu)
        << c.name;
    // An item must work on the menu's handle, so its calls sit between one open and one close.
    // Rows with no calls prove that a missing number stops the item before it reaches the service.
    Calls want = {kOpen};
    want.insert(want.end(), c.calls.begin(), c.calls.end());
    want.push_back(kClose);
    EXPECT_EQ(run.calls, want) << c.name;
  }
}

TEST_F(RaidDeviceMenuTest, ShowRaidInfoShowsTheFirst19Members) {
  OXLRAIDInfo& i = fake_.script().raidInfo;
  // More members than the screen lists. The count line still shows the reported 40, while the list
  // stops at 19.
  i.deviceCount = 40;
  // Every slot holds a printable 7, so reading past the 19th would add visible text before the
  // newline that the search expects.
  for (auto& d : i.devices) d = 7;
  ScriptedRun run = Run("2\n0\n\n15\n");
  std::string devices;
  for (int n = 0; n < 19; ++n) devices += "   Device: 7";
  EXPECT_NE(run.screen.find("No of tape devices: 40\n" + devices + "\nRAID Level: 0\n"),
            std::string::npos)
      << run.screen;
}

TEST_F(RaidDeviceMenuTest, FormatLabelsWithTheTypedLineAndAYearToLive) {
  fake_.script().deviceResults = {Entry(1, 0), Entry(2, 169)};
  struct {
    const char* name;
    std::string typed, kept;
  } kNames[] = {
      {"blanks kept", "  MY TAPE  01 ", "  MY TAPE  01 "},
      {"longer than 23 keeps 23", std::string(30, 'T') + "xyz", std::string(23, 'T')},
      {"empty", "", ""},
  };
  // A too long name is cut to 23 characters and the rest of its line is discarded: with 33 typed
  // characters, the following empty line still answers the pause. An empty name is accepted and
  // formats all the same.
  for (const auto& c : kNames) {
    SetUp();
    fake_.script().deviceResults = {Entry(1, 0), Entry(2, 169)};
    // " extra" shares the line with the device number. It must be dropped, or it would be taken as
    // the tape name.
    ScriptedRun run = Run("3\n2 extra\n" + c.typed + "\n\n15\n");
    EXPECT_EQ(run.status, kReturned) << c.name;
    // Member 2 reports 169, yet the success line is printed, because that line follows the result
    // of the call and not those of the members.
    EXPECT_EQ(run.screen.substr(0, run.screen.find(kFormatMarker)),
              kMenu + kAskRaid + " Enter Tape Name:RAID successfully formatted\n" + Format(1, 0) +
                  Format(2, 169) + kPause + kMenu)
        << c.name;
    const size_t at = run.screen.find(kFormatMarker);
    // Stops here if no record was printed. Adding the marker's length to npos would wrap round to
    // a small offset and compare unrelated text.
    ASSERT_NE(at, std::string::npos) << c.name;
    // sizeof counts the terminator, so 9 - 1 = 8 characters of "#format#" are skipped.
    const std::string record = run.screen.substr(at + sizeof kFormatMarker - 1);
    const std::string want = c.kept + "|1|0|";
    EXPECT_EQ(record.substr(0, want.size()), want) << c.name;
    const long long expiresIn = std::atoll(record.c_str() + want.size());
    // A year is 365 * 86400 = 31536000 seconds. The child reads the clock again after formatting,
    // so the remainder can have shrunk a little but not grown; five seconds are allowed for a slow
    // run.
    EXPECT_GE(expiresIn, 31536000 - 5) << c.name;
    EXPECT_LE(expiresIn, 31536000) << c.name;
    EXPECT_EQ(run.calls, (Calls{kOpen, "OXLFormatTape 2", kClose})) << c.name;
  }
  SetUp();
  fake_.SetResult("OXLFormatTape", 153);
  ScriptedRun run = Run("3\n0\nNAME\n\n15\n");
  EXPECT_EQ(run.screen.substr(0, run.screen.find(kFormatMarker)),
            kMenu + kAskRaid + " Enter Tape Name:Error formatting RAID: 153\n" + kPause + kMenu);
}

TEST_F(RaidDeviceMenuTest, SelectionsWithoutAnItemPauseAndShowTheMenuAgain) {
  // "abc" first: nothing was read yet, so it counts as no selection. "xyz" after 12 keeps 12.
  ScriptedRun run = Run("abc def\n\n0\n\n12\n\nxyz\n\n13\n\n14\n\n99\n\n-3\n\n15\n");
  EXPECT_EQ(run.status, kReturned);
  std::string want;
  // Eight selections precede 15: "abc def", 0, 12, "xyz", 13, 14, 99 and -3. Each leads to a pause
  // and a new menu, with no message about the choice.
  for (int i = 0; i < 8; ++i) want += kMenu + kPause;
  want += kMenu;
  EXPECT_EQ(run.screen.substr(0, run.screen.find('#')), want);
  EXPECT_EQ(run.calls, (Calls{kOpen, kClose}));
  // Both server names print as a single blank here and the connection kind as 1, so the handle was
  // opened with the configured name.
  EXPECT_NE(run.screen.find("#handle# |1| \n"), std::string::npos) << run.screen;
}

TEST_F(RaidDeviceMenuTest, AWordAfterASelectionRunsThatSelectionAgain) {
  fake_.script().raidCount = 1;
  // The second selection doesn't parse, so the earlier 1 stays in force and the count is fetched
  // again. The word is consumed with its line; otherwise it would answer the pause.
  ScriptedRun run = Run("1\n\nnot-a-number\n\n15\n");
  const std::string item = "Num:1    MAX:0\n";
  EXPECT_EQ(run.screen.substr(0, run.screen.find('#')),
            kMenu + item + kPause + kMenu + item + kPause + kMenu);
  EXPECT_EQ(run.calls,
            (Calls{kOpen, "OXLRAIDGetDeviceCount 255", "OXLRAIDGetDeviceCount 255", kClose}));
}

TEST_F(RaidDeviceMenuTest, ElevenRunsTheMergeTestOnItsOwnHandle) {
  ScriptedRun run = Run("11\n\n15\n");
  EXPECT_EQ(run.screen.substr(0, run.screen.find('#')), kMenu + "[merge test]\n" + kPause + kMenu);
  EXPECT_NE(run.screen.find("#merge#1\n"), std::string::npos);
  // FakeMergeTest makes no service calls, so the open and close seen here belong to the menu
  // alone.
  EXPECT_EQ(run.calls, (Calls{kOpen, kClose}));
}

TEST_F(RaidDeviceMenuTest, NoHandleNoMenu) {
  fake_.SetResult("OXLCreateHandle", 171);
  // The empty input makes the check strict: reading even one answer would finish the run as
  // kInputEnded. No close is expected either, since there is no handle to give back.
  ScriptedRun run = Run("");  // nothing is read
  EXPECT_EQ(run.status, kReturned);
  EXPECT_EQ(run.screen.substr(0, run.screen.find('#')),
            " Can't Create OXL Handle for RAID Device Managements \n");
  EXPECT_EQ(run.calls, (Calls{kOpen}));
}

// Input that ends anywhere gives the handle back before the program ends.
TEST_F(RaidDeviceMenuTest, EndOfInputClosesTheHandle) {
  // Except at the pause, the input stops before the item has its answers, so no item call may
  // appear. In the pause case "1" has no newline but still counts as a selection, and the count is
  // fetched before the input runs out.
  const struct {
    const char* name;
    std::string input;
    Calls calls;
  } kCases[] = {
      {"at the selection", "", {kOpen, kClose}},
      {"at the pause", "1", {kOpen, "OXLRAIDGetDeviceCount 255", kClose}},
      {"at the device prompt", "2\n", {kOpen, kClose}},
      {"at the tape name", "3\n0", {kOpen, kClose}},
      {"at the Y/N question", "5\n0\nxx", {kOpen, kClose}},
      {"at the rebuild device", "8\n0\n1\n", {kOpen, kClose}},
      {"at the group name", "10\n", {kOpen, kClose}},
  };
  for (const auto& c : kCases) {
    SetUp();
    ScriptedRun run = Run(c.input);
    // Tells the program ending inside a prompt apart from the menu returning. The handle must be
    // closed on that path too.
    EXPECT_EQ(run.status, kInputEnded) << c.name;
    EXPECT_EQ(run.calls, c.calls) << c.name;
  }
}

// Calls the function directly and captures its output, with no child, because it reads no input.
TEST(PrintDeviceResultsTest, PrintsFilledEntriesAmongTheFirstCount) {
  OXLDeviceResult list[OXL_DEVICE_RESULTS];
  std::memset(list, 0, sizeof list);
  list[0] = Entry(5, -1);
  list[3] = Entry(6, 0, 2);  // not filled: present is not 1
  // Index 15 is the last one inside a count of 16. The device number 65535 must print unsigned,
  // and 169 is A9 in hex.
  list[15] = Entry(65535, 169);
  list[16] = Entry(8, 0);  // beyond the first 16
  list[31] = Entry(9, 0);
  testing::internal::CaptureStdout();
  PrintDeviceResults(list, 16);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            " LDN:5 Ret:-1 FFFFFFFFh\n LDN:65535 Ret:169 000000A9h\n");
  // An all-zero list has present 0 throughout, so a count of 16 alone must not produce lines for
  // device 0.
  std::memset(list, 0, sizeof list);
  testing::internal::CaptureStdout();
  PrintDeviceResults(list, 16);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
