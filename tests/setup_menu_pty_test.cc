// morvane's RAID setup on a terminal: the real program, bound to the real RAID setup library,
// with no tape service answering. Each test has its own engine home. Only what a terminal or
// the real library shows is checked here (clear screens, pauses, terminal modes at the end of
// input, the library's inventory and RAID keys); the screens' texts are checked against the
// fake in raidadmin/raid_setup_menu_test.cc.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generated/version.h"
#include "tests/console_script_testing.h"
#include "tests/pty/pty_dialog_testing.h"
#include "tests/pty/pty_harness.h"
#include "tests/run_program.h"
#include "tests/temp_dir.h"

namespace {

using console_testing::kClearScreen;
using console_testing::PtyDialog;
using console_testing::ScopedEngineHome;

const std::string kBanner =
    std::string("MORVANE Tape RAID Test Utility Version ") + TRT_VERSION + "\n\n\n";
const std::string kMenu = std::string(kClearScreen) +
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
const std::string kRule = "-----------------------------------------------------------\n";
const std::string kUnderline = "\t\t\t=============================\n\n";
// The device table of the library's default inventory: a changer and four tape drives.
const std::string kTable =
    "DeviceNo   Board  Bus  ScsiID  LUN  DeviceType  InquiryData\n" + kRule +
    "0          0      0    0       0    17(CHANGER) TAPEENG  VIRTUAL CHANGER  1.00\n"
    "1          0      0    1       0    5 (TAPE)    TAPEENG  VIRTUAL DRIVE    1.00\n"
    "2          0      0    2       0    5 (TAPE)    TAPEENG  VIRTUAL DRIVE    1.00\n"
    "3          0      0    3       0    5 (TAPE)    TAPEENG  VIRTUAL DRIVE    1.00\n"
    "4          0      0    4       0    5 (TAPE)    TAPEENG  VIRTUAL DRIVE    1.00\n" +
    kRule;
const std::string kPause = "Press Any Key to Continue.....\n";

// One RAID device of the report; new RAID devices have stripe size 1 and tape size 0.
std::string Raid(int no, const std::string& members, int level) {
  return "Raid" + std::to_string(no) + ":\nDevices:" + members +
         "\nLevel:" + std::to_string(level) + "\nStripeSize:1\nLink Position:0\nTape Size:0\n\n\n";
}
// The library's default RAID device 0: drives 1 and 2, level 0.
const std::string kDefaultRaid0 = Raid(0, "1 2 ", 0);

std::string Morvane() { return BuildDir() + "/bin/morvane"; }

class SetupMenuPtyTest : public testing::Test {
 protected:
  // Starts morvane on a terminal, in a working directory of its own.
  void Start() {
    ptytest::PtyOptions options;
    options.argv = {Morvane()};
    options.env = {home_.Env()};
    options.working_dir = dir_.path().string();
    ASSERT_TRUE(program_.Start(options)) << program_.Error();
  }

  // Chooses Exit and checks that the whole screen was what the dialog expected.
  void ExitAndCompare() {
    dialog_.Shows(kMenu);
    dialog_.Answers("10");
    ptytest::ExitStatus status = dialog_.Finish();
    EXPECT_TRUE(status.exited && status.code == 255) << status.Describe();
    EXPECT_EQ(dialog_.Screen(), dialog_.expected());
  }

  ScopedEngineHome home_;
  TempWorkingDir dir_;
  ptytest::PtyProcess program_;
  PtyDialog dialog_{program_};
};

TEST_F(SetupMenuPtyTest, DisplayShowsTheReportAndPauses) {
  Start();
  dialog_.Shows(kBanner + kMenu);
  dialog_.Answers("5");
  dialog_.Shows(kDefaultRaid0 + kPause);
  dialog_.Answers("");
  ExitAndCompare();
  // The menu reaches the console only: the log holds the banner.
  EXPECT_EQ(TempWorkingDir::ReadFile(dir_.path() / "morvane00.log"),
            std::string("MORVANE Tape RAID Test Utility Version ") + TRT_VERSION + "\n\r\n\r\n");
}

// The screens with a title begin on a cleared terminal; the two that set a value ask below
// the menu. Each shows the real library's default inventory and RAID device 0 where it shows
// them; the input ends at its first question.
TEST_F(SetupMenuPtyTest, ScreensWithATitleClearTheTerminal) {
  const std::string table = kUnderline + kTable;
  const std::string report = kDefaultRaid0 + kRule;
  struct Case {
    const char* selection;
    std::string shows;
  } const cases[] = {
      {"1", kClearScreen + ("\n\n\t\t\tCreate RAID Drive Menu\n" + table) + "RAID Level : "},
      {"2", kClearScreen + ("\n\n\t\t\tRemove RAID Drive Menu\n" + table) + report + "RAID No : "},
      {"3", kClearScreen + ("\n\n\t\t\tAssign RAID Drive Menu\n" + table) + report +
                "RAID Device No : "},
      {"4", kClearScreen + ("\n\n\t\t\tRemove RAID Drive Menu\n" + table) + report +
                "RAID Device No : "},
      {"6", "RAID No : "},
      {"7", "RAID No : "},
  };
  for (const Case& c : cases) {
    ptytest::PtyProcess program;
    ptytest::PtyOptions options;
    options.argv = {Morvane()};
    options.env = {home_.Env()};
    options.working_dir = dir_.path().string();
    ASSERT_TRUE(program.Start(options)) << program.Error();
    PtyDialog dialog(program);
    dialog.Shows(kBanner + kMenu);
    dialog.Answers(c.selection);
    dialog.Shows(c.shows);
    dialog.EndsInput();
    ptytest::ExitStatus status = dialog.Finish();
    EXPECT_TRUE(status.exited && status.code == 255) << c.selection << status.Describe();
    EXPECT_EQ(dialog.Screen(), dialog.expected()) << c.selection;
  }
}

// Where the report stops depends on the RAID keys the real library leaves in its key store.
TEST_F(SetupMenuPtyTest, ReportCases) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> commands;
    std::string report;
  } const cases[] = {
      {"no RAID device", {{"-rss0", "-rr"}}, ""},
      {"RAID0 and RAID2 without RAID1",
       {{"-rc"}, {"-rc", "-rl1"}, {"-rss1", "-rr"}},
       kDefaultRaid0},
      {"a RAID device without members", {{"-rss0", "-rr"}, {"-rc", "-rl1"}}, Raid(0, "", 1)},
  };
  for (const Case& c : cases) {
    ScopedEngineHome home;  // the home of this case, for the commands and the menu
    for (const auto& args : c.commands) {
      ProgramRun run = RunProgram(Morvane(), args, {home.Env()}, dir_.path());
      ASSERT_NE(run.out.find("successfully"), std::string::npos) << c.name << run.out;
    }
    ptytest::PtyProcess program;
    ptytest::PtyOptions options;
    options.argv = {Morvane()};
    options.env = {home.Env()};
    options.working_dir = dir_.path().string();
    ASSERT_TRUE(program.Start(options)) << program.Error();
    PtyDialog dialog(program);
    dialog.Shows(kBanner + kMenu);
    dialog.Answers("5");
    dialog.Shows(c.report + kPause);
    dialog.Answers("");
    dialog.Shows(kMenu);
    dialog.Answers("10");
    ptytest::ExitStatus status = dialog.Finish();
    EXPECT_TRUE(status.exited && status.code == 255) << c.name << status.Describe();
    EXPECT_EQ(dialog.Screen(), dialog.expected()) << c.name;
  }
}

// On a terminal the one-shot commands print the banner and their line and nothing else: no
// clear screen and no status row.
TEST_F(SetupMenuPtyTest, CommandsOnATerminal) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } const cases[] = {
      {{"-rc", "-rl1"}, "RAID Device:1 Level:1 created successfully\n\n"},
      {{"-ra3", "-rss1"}, "Device:3 assigned successfully to RAID:1\n\n"},
      {{"-rss1", "-rr"}, "RAID Device Removed successfully:1\n\n"},
      {{"-rss1", "-rr"}, "Error Removing RAID:1\n\n"},
  };
  for (const Case& c : cases) {
    ptytest::PtyProcess program;
    ptytest::PtyOptions options;
    options.argv = {Morvane()};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    options.env = {home_.Env()};
    options.working_dir = dir_.path().string();
    ASSERT_TRUE(program.Start(options)) << program.Error();
    ptytest::ExitStatus status = program.Wait();
    EXPECT_TRUE(status.exited && status.code == 255) << c.args[0] << status.Describe();
    EXPECT_EQ(console_testing::WithoutCarriageReturns(program.Output()), kBanner + c.line)
        << c.args[0];
  }
}

TEST_F(SetupMenuPtyTest, EndOfInputAtAnyPromptEndsTheRunAndRestoresTheTerminal) {
  struct Step {
    const char* prompt;
    const char* answer;  // null: the input ends here
  };
  const std::vector<std::vector<Step>> cases = {
      {{"Enter Selection : ", nullptr}},
      {{"Enter Selection : ", "1"}, {"RAID Level : ", nullptr}},
      {{"Enter Selection : ", "1"},
       {"RAID Level : ", "0"},
       {"RAID Link Position : ", "0"},
       {"Create Another RAID Drive? y/n : ", nullptr}},
      {{"Enter Selection : ", "3"},
       {"RAID Device No : ", "0"},
       {"Device to assign to RAID0: ", "1"},
       {"Force Assignment? (Y/N)\n", nullptr}},
      {{"Enter Selection : ", "5"}, {"Press Any Key to Continue.....\n", nullptr}},
      {{"Enter Selection : ", "7"},
       {"RAID No : ", "0"},
       {"RAID Link Position : ", "1"},
       {"Press Any Key to Continue.....\n", nullptr}},
  };
  for (const auto& steps : cases) {
    const std::string last = steps.back().prompt;
    ScopedEngineHome home;
    ptytest::PtyProcess program;
    ptytest::PtyOptions options;
    options.argv = {Morvane()};
    options.env = {home.Env()};
    options.working_dir = dir_.path().string();
    ASSERT_TRUE(program.Start(options)) << program.Error();
    std::optional<struct termios> before = program.TerminalModes();
    ASSERT_TRUE(before.has_value());
    PtyDialog dialog(program);
    for (const Step& step : steps) {
      ASSERT_TRUE(program.WaitForNext(console_testing::AsTerminalShowsIt(step.prompt)))
          << step.prompt << "\n"
          << dialog.Screen();
      if (step.answer != nullptr) dialog.Answers(step.answer);
    }
    dialog.EndsInput();
    ptytest::ExitStatus status = dialog.Finish();
    EXPECT_TRUE(status.exited && status.code == 255) << last << status.Describe();
    std::string screen = dialog.Screen();
    EXPECT_EQ(screen.substr(screen.size() - std::min(screen.size(), last.size())), last) << screen;
    std::optional<struct termios> after = program.TerminalModes();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(console_testing::ModeDifference(*before, *after), "") << last;
  }
}

}  // namespace
