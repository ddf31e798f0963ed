// The RAID device management menu as a person sees it on a terminal: the menu probe (the menu
// and the merge test over the scripted fake tape service) under a pseudo-terminal, every
// selection typed and its screen compared byte for byte, and the calls the fake saw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raidadmin/raid_device_menu_testing.h"
#include "tests/pty/pty_dialog_testing.h"
#include "tests/pty/pty_harness.h"
#include "tests/run_program.h"
#include "tests/temp_dir.h"

namespace {

using console_testing::kClearScreen;
using console_testing::PtyDialog;
using Lines = std::vector<std::string>;

// Types selections into the probe through a PtyDialog: Shows names the text expected next, Answers
// types the reply, and Finish gives the exit status. The probe writes the fake service's calls
// from an exit handler, so Calls() is read only after Finish. Item starts from a menu already
// shown and leaves it shown again, so a test expects kMenu once and then chains items. The
// end-of-input test runs several probes in turn, each with its own dialog.
const std::string kMenu = std::string(kClearScreen) + raid_device_menu_testing::kMenu;
using raid_device_menu_testing::kAskRaid;
using raid_device_menu_testing::kPause;
// The probe's device result list: drives 1 and 2 (a third entry lies beyond the first 16).
const std::string kResults = " LDN:1 Ret:0 00000000h\n LDN:2 Ret:0 00000000h\n";

class RaidDeviceMenuPtyTest : public testing::Test {
 protected:
  // Each fault is a `fail:OP:N` argument for the probe. ASSERT_TRUE only returns from this
  // function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void Start(std::vector<std::string> faults = {}) {
    ptytest::PtyOptions options;
    options.argv = {BuildDir() + "/bin/raid_device_menu_probe"};
    options.argv.insert(options.argv.end(), faults.begin(), faults.end());
    options.env = {"MENU_PROBE_CALLS=" + CallsPath()};
    options.working_dir = dir_.path().string();
    ASSERT_TRUE(program_.Start(options)) << program_.Error();
  }
  std::string CallsPath() const { return (dir_.path() / "calls.txt").string(); }
  // Splits the file at newlines: "a\nb\n" gives {a, b}, an empty text gives no lines, and a last
  // piece without its newline is left out.
  Lines Calls() const {
    std::string text = TempWorkingDir::ReadFile(CallsPath());
    Lines lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }
  // Selects `selection`, then answers each prompt in turn; the item shows `result`, then the
  // pause is answered with Enter and the menu comes back.
  void Item(const std::string& selection,
            const std::vector<std::pair<std::string, std::string>>& prompts,
            const std::string& result) {
    dialog_.Answers(selection);
    for (const auto& [prompt, answer] : prompts) {
      dialog_.Shows(prompt);
      dialog_.Answers(answer);
    }
    dialog_.Shows(result + kPause);
    dialog_.Answers("");
    dialog_.Shows(kMenu);
  }
  // Selection 15 lets the probe's main return 0. The whole screen is compared, so extra output
  // between two expected texts fails the test too.
  void ExitAndCompare() {
    dialog_.Answers("15");
    ptytest::ExitStatus status = dialog_.Finish();
    EXPECT_TRUE(status.exited && status.code == 0) << status.Describe();
    EXPECT_EQ(dialog_.Screen(), dialog_.expected());
  }

  // Members are destroyed in reverse order: the dialog goes before the program it was built on,
  // and a program still running is killed before dir_ goes.
  TempWorkingDir dir_;
  ptytest::PtyProcess program_;
  PtyDialog dialog_{program_};
};

TEST_F(RaidDeviceMenuPtyTest, EverySelectionOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  dialog_.Shows(kMenu);
  Item("1", {}, "Num:1    MAX:32\n");
  Item("2", {{kAskRaid, "0"}},
       "RAID successfully received RAID info\nNo of tape devices: 2\n   Device: 1   Device: 2\n"
       "RAID Level: 1\nRAID Strip Size: 64\nRAID Tape Flag: 00000003\nRAID Cap Flag: 00000001\n");
  // The typed spaces must reach the service unchanged: the format params line below still has two
  // in front, two inside and one at the end.
  Item("3", {{kAskRaid, "0"}, {" Enter Tape Name:", "  MY TAPE  01 "}},
       "RAID successfully formatted\n" + kResults);
  Item("4", {{kAskRaid, "0"}}, "RAID successfully erased\n" + kResults);
  // A character other than y or n is skipped; the Y after it switches compression on.
  Item("5", {{kAskRaid, "0"}, {"Set Compression On (Y/N)?", "xY"}},
       "RAID successfully set the compression\n" + kResults);
  Item("6", {{kAskRaid, "0"}}, "RAID successfully ejected\n" + kResults);
  // Item 7 asks for no drives: 1 and 2 are the script's buildDevice and rebuildDevice. Item 8
  // sends the drives typed.
  Item("7", {{kAskRaid, "0"}},
       "RAID Media successfully Rebuilt\nRAID Build No:1\nRAID ReBuild No:2\n");
  Item("8", {{kAskRaid, "0"}, {"Build Device No : ", "1"}, {"ReBuild Device No : ", "2"}},
       "RAID Media successfully Rebuilt\n" + kResults);
  Item("9", {{kAskRaid, "0"}},
       "RAID successfully received RAID tape info\n\nRAID Tape Name: WEEKLY 01\n"
       "RAID Tape Random Id: 4242\nRAID Tape sequence: 1\nRAID Tape formatCode: 1\n"
       "RAID Tape medida Type: 1\nRAID Tape density Code: 88\n"
       "RAID Tape expiration Date: 1800000000\nRAID Tape block Size: 65536\n");
  Item("10", {{"GroupName: ", "RGROUP0"}}, "RGROUP0 is RAID Group\n");
  Item("12", {}, "");
  Item("abc", {}, "");  // no number: the selection stays 12
  ExitAndCompare();
  // Items 1 to 10 add one call each between opening and closing the handle; 12 and `abc` add none.
  // Y reaches the service as -1. The format params line comes last because the probe writes such
  // lines after all the calls.
  EXPECT_EQ(Calls(),
            (Lines{"OXLCreateHandle 8 TEST", "OXLRAIDGetDeviceCount 255", "OXLRAIDGetInfo 0",
                   "OXLFormatTape 0", "OXLRAIDErase 0 0", "OXLRAIDSetCompression 0 -1",
                   "OXLRAIDEject 0", "OXLRAIDRebuild 0", "OXLRAIDRebuildMedia 0 1 2",
                   "OXLRAIDGetTapeInfo 0", "OXLGetGroupType RGROUP0", "OXLCloseHandle",
                   "format params: [  MY TAPE  01 ] mode 1 session 0"}));
}

TEST_F(RaidDeviceMenuPtyTest, EachItemShowsItsError) {
  // One fault for each of items 1 to 10, in their order. Items 3 to 8 print the number from their
  // fault; 1, 2, 9 and 10 show a fixed text. Item also expects the menu again, so an error must
  // not end the program.
  ASSERT_NO_FATAL_FAILURE(
      Start({"fail:OXLRAIDGetDeviceCount:169", "fail:OXLRAIDGetInfo:167", "fail:OXLFormatTape:153",
             "fail:OXLRAIDErase:153", "fail:OXLRAIDSetCompression:167", "fail:OXLRAIDEject:154",
             "fail:OXLRAIDRebuild:177", "fail:OXLRAIDRebuildMedia:153",
             "fail:OXLRAIDGetTapeInfo:154", "fail:OXLGetGroupType:152"}));
  dialog_.Shows(kMenu);
  Item("1", {}, "Error Getting Number of Devices\n");
  Item("2", {{kAskRaid, "5"}}, "Error Get RAID info\n");
  Item("3", {{kAskRaid, "0"}, {" Enter Tape Name:", "X"}}, "Error formatting RAID: 153\n");
  Item("4", {{kAskRaid, "0"}}, "Error erasing RAID: 153\n");
  Item("5", {{kAskRaid, "0"}, {"Set Compression On (Y/N)?", "n"}},
       "Error setting RAID compression: 167\n");
  Item("6", {{kAskRaid, "0"}}, "Error ejecting RAID: 154\n");
  Item("7", {{kAskRaid, "0"}}, "Error ReBuilding: 177\n");
  Item("8", {{kAskRaid, "0"}, {"Build Device No : ", "2"}, {"ReBuild Device No : ", "1"}},
       "Error ReBuilding Media: 153\n");
  Item("9", {{kAskRaid, "0"}}, "Error Get RAID info\n");
  Item("10", {{"GroupName: ", "NOPE"}}, "Error GetGroupType\n");
  ExitAndCompare();
  const Lines calls = Calls();
  ASSERT_GE(calls.size(), 7u);
  // calls[0] opens the handle and each item makes one call, so calls[N] belongs to item N. Here n
  // is sent as 0; in calls[8] the drives are typed as 2 and 1, so swapped arguments would show.
  EXPECT_EQ(calls[5], "OXLRAIDSetCompression 0 0");
  EXPECT_EQ(calls[8], "OXLRAIDRebuildMedia 0 2 1");
}

TEST_F(RaidDeviceMenuPtyTest, MergeTestReadsEveryStreamOfTheTypedSession) {
  ASSERT_NO_FATAL_FAILURE(Start());
  dialog_.Shows(kMenu);
  dialog_.Answers("11");
  dialog_.Shows("*                      Merge TEST                               *\n");
  dialog_.Shows("GroupName: ");
  dialog_.Answers("RGROUP0");
  dialog_.Shows("Session #? ");
  dialog_.Answers("65537");  // one past 65,535: session 1
  // The script gives each of its two streams one block and then the end of the stream, so the
  // second read of each pass shows the error line.
  dialog_.Shows(
      "Positioning Tape to Session 1....\nSession:1 Stream:0 Stream Remaining:0\n"
      "Session: 1 Total Streams: 2 current Stream:0\nFirst Pass remaining:2\n"
      "**OXLReadBlockDaemon Error: 161\n"
      "Positioning Tape to Session 1....\nSession:1 Stream:1 Stream Remaining:1\n"
      "Session: 1 Total Streams: 2 current Stream:1\n"
      "**OXLReadBlockDaemon Error: 161\nEnd of Merge test.\n" +
      kPause);
  dialog_.Answers("");
  dialog_.Shows(kMenu);
  dialog_.Answers("15");
  ptytest::ExitStatus status = dialog_.Finish();
  EXPECT_TRUE(status.exited && status.code == 0) << status.Describe();
  // The merge test opens a handle of its own while the menu's is open, hence two creates and two
  // closes. It goes to the session again for each stream, [0] then [1], and gives back the tape
  // and the group before the handles.
  EXPECT_EQ(Calls(), (Lines{"OXLCreateHandle 8 TEST",   "OXLCreateHandle 1 Merge",
                            "OXLGetGroupType RGROUP0",  "OXLSelectGroup RGROUP0 2",
                            "OXLEnumTape 0 1",          "OXLConnectToTape 0 2",
                            "OXLGotoSession 1",         "OXLStartReadSession 1 1 1 [0]",
                            "OXLRAIDReadBlockDaemon 0", "OXLReleaseBuffers 1",
                            "OXLRAIDReadBlockDaemon 0", "OXLEndSession",
                            "OXLGotoSession 1",         "OXLStartReadSession 1 1 1 [1]",
                            "OXLRAIDReadBlockDaemon 1", "OXLReleaseBuffers 1",
                            "OXLRAIDReadBlockDaemon 1", "OXLEndSession",
                            "OXLDisconnectTape",        "OXLReleaseGroup",
                            "OXLCloseHandle",           "OXLCloseHandle"}));
}

// Ctrl-D anywhere: the handles are given back, the terminal is as it was, and the program
// ends with 255.
TEST_F(RaidDeviceMenuPtyTest, EndOfInputRestoresTheTerminalAndClosesTheHandles) {
  // No OXLFormatTape is expected when the input ends at the tape name, and no OXLGetGroupType at
  // the session prompt, although the group was typed. The merge case has two handles open, so it
  // expects two closes.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> steps;  // shown, then answered
    Lines calls;
  } kCases[] = {
      {"at the selection", {}, {"OXLCreateHandle 8 TEST", "OXLCloseHandle"}},
      {"at the tape name",
       {{"", "3"}, {kAskRaid, "0"}},
       {"OXLCreateHandle 8 TEST", "OXLCloseHandle"}},
      {"at the merge test's session",
       {{"", "11"}, {"GroupName: ", "RGROUP0"}},
       {"OXLCreateHandle 8 TEST", "OXLCreateHandle 1 Merge", "OXLCloseHandle", "OXLCloseHandle"}},
  };
  // Each case makes its own PtyProcess and leaves the fixture's unstarted. All share one calls
  // file, which the probe opens with "w", so each run replaces the calls of the one before.
  for (const auto& c : kCases) {
    ptytest::PtyProcess program;
    PtyDialog dialog(program);
    ptytest::PtyOptions options;
    options.argv = {BuildDir() + "/bin/raid_device_menu_probe"};
    options.env = {"MENU_PROBE_CALLS=" + CallsPath()};
    options.working_dir = dir_.path().string();
    ASSERT_TRUE(program.Start(options)) << program.Error();
    dialog.Shows(kMenu);
    for (const auto& [shown, answer] : c.steps) {
      dialog.Shows(shown);
      dialog.Answers(answer);
    }
    // Wait for the last prompt to be read before the end of input is typed.
    if (!c.steps.empty()) {
      // The last answer tells which prompt comes next: after the RAID number `0` it is the tape
      // name, after `RGROUP0` the session. The check above keeps back() off an empty vector.
      dialog.Shows(c.steps.back().second == "0" ? " Enter Tape Name:" : "Session #? ");
    }
    dialog.EndsInput();
    ptytest::ExitStatus status = dialog.Finish();
    EXPECT_TRUE(status.exited && status.code == 255) << c.name << ": " << status.Describe();
    // `program` is still in scope, so its master side can be asked for the modes after the program
    // has ended.
    auto before = program.InitialModes();
    auto after = program.TerminalModes();
    ASSERT_TRUE(before && after) << c.name;
    EXPECT_EQ(console_testing::ModeDifference(*before, *after), "") << c.name;
    EXPECT_EQ(Calls(), c.calls) << c.name;
  }
}

}  // namespace
