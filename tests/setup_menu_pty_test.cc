// morvane's RAID setup run as a person sees it on a terminal: the real program, bound to the
// real RAID setup library, with no tape service answering. Each test has its own engine home.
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
std::string Raid(int no, const std::string& members, int level, int link = 0) {
  return "Raid" + std::to_string(no) + ":\nDevices:" + members +
         "\nLevel:" + std::to_string(level) +
         "\nStripeSize:1\nLink Position:" + std::to_string(link) + "\nTape Size:0\n\n\n";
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

  // A setup command run beforehand, to put the configuration into a known state.
  void Command(const std::vector<std::string>& args) {
    ProgramRun run = RunProgram(Morvane(), args, {home_.Env()}, dir_.path());
    ASSERT_EQ(run.status, 255) << run.out;
    ASSERT_NE(run.out.find("successfully"), std::string::npos) << run.out;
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

TEST_F(SetupMenuPtyTest, CreateScreen) {
  Start();
  const std::string again = "Create Another RAID Drive? y/n : ";
  dialog_.Shows(kBanner + kMenu);
  dialog_.Answers("1");
  dialog_.Shows(std::string(kClearScreen) + "\n\n\t\t\tCreate RAID Drive Menu\n" + kUnderline +
                kTable + "RAID Level : ");
  dialog_.Answers("1");
  dialog_.Shows("RAID Link Position : ");
  dialog_.Answers("0");
  dialog_.Shows("RAID Device:1 created successfully\n" + kDefaultRaid0 + Raid(1, "", 1) + kRule +
                again);
  dialog_.Answers("x");  // not y or n: read past, the question is not asked again
  dialog_.Answers("y");
  dialog_.Shows(kTable + "RAID Level : ");
  dialog_.Answers("7");  // a level the library refuses
  dialog_.Shows("RAID Link Position : ");
  dialog_.Answers("0");
  dialog_.Shows("Error Creating RAID device\n" + kDefaultRaid0 + Raid(1, "", 1) + kRule + again);
  dialog_.Answers("n");
  ExitAndCompare();
}

TEST_F(SetupMenuPtyTest, AssignScreenWithTheForceQuestion) {
  Command({"-rc", "-rl1"});  // RAID device 1, no members
  Start();
  const std::string again = "Assign Another RAID Drive? y/n : ";
  const std::string refused = "Error Assigning device to RAID\nForce Assignment? (Y/N)\n";
  const std::string prompt = "Device to assign to RAID1: ";
  dialog_.Shows(kBanner + kMenu);
  dialog_.Answers("3");
  dialog_.Shows(std::string(kClearScreen) + "\n\n\t\t\tAssign RAID Drive Menu\n" + kUnderline +
                kTable + kDefaultRaid0 + Raid(1, "", 1) + kRule + "RAID Device No : ");
  dialog_.Answers("1");
  dialog_.Shows(prompt);
  dialog_.Answers("1");  // drive 1 is in RAID device 0: refused unless forced
  dialog_.Shows(refused);
  dialog_.Answers("q");
  dialog_.Answers("Y");
  dialog_.Shows("Device assigned successfully\n" + again);
  dialog_.Answers("y");
  // The RAID number is not asked again.
  dialog_.Shows(kTable + kDefaultRaid0 + Raid(1, "1 ", 1) + kRule + prompt);
  dialog_.Answers("1");  // a member already: refused even when forced
  dialog_.Shows(refused);
  dialog_.Answers("y");
  dialog_.Shows("Error Assigning device to RAID\n" + again);
  dialog_.Answers("y");
  dialog_.Shows(kTable + kDefaultRaid0 + Raid(1, "1 ", 1) + kRule + prompt);
  dialog_.Answers("2");
  dialog_.Shows(refused);
  dialog_.Answers("n");  // not forced: nothing more
  dialog_.Shows(again);
  dialog_.Answers("y");
  dialog_.Shows(kTable + kDefaultRaid0 + Raid(1, "1 ", 1) + kRule + prompt);
  dialog_.Answers("3");  // free drive: assigned at once
  dialog_.Shows("Device assigned successfully\n" + again);
  dialog_.Answers("N");
  ExitAndCompare();
}

TEST_F(SetupMenuPtyTest, RemoveDriveScreen) {
  Start();
  const std::string again = "Remove Another RAID Drive? y/n : ";
  dialog_.Shows(kBanner + kMenu);
  dialog_.Answers("4");
  dialog_.Shows(std::string(kClearScreen) + "\n\n\t\t\tRemove RAID Drive Menu\n" + kUnderline +
                kTable + kDefaultRaid0 + kRule + "RAID Device No : ");
  dialog_.Answers("0");
  dialog_.Shows("Device to Remove from RAID0: ");
  dialog_.Answers("1");
  dialog_.Shows("Device Removed successfully\n" + again);
  dialog_.Answers("y");
  dialog_.Shows(kTable + Raid(0, "2 ", 0) + kRule + "Device to Remove from RAID0: ");
  dialog_.Answers("1");
  dialog_.Shows("Error Removing device from RAID\n" + again);
  dialog_.Answers("n");
  ExitAndCompare();
}

TEST_F(SetupMenuPtyTest, RemoveRaidScreen) {
  Start();
  const std::string again = "Remove Another RAID? y/n : ";
  dialog_.Shows(kBanner + kMenu);
  dialog_.Answers("2");
  dialog_.Shows(std::string(kClearScreen) + "\n\n\t\t\tRemove RAID Drive Menu\n" + kUnderline +
                kTable + kDefaultRaid0 + kRule + "RAID No : ");
  dialog_.Answers("0");
  dialog_.Shows("RAID Device Removed successfully\n" + again);
  dialog_.Answers("y");
  dialog_.Shows(kTable + kRule + "RAID No : ");  // no RAID device left to report
  dialog_.Answers("0");
  dialog_.Shows("Error Removing RAID\n" + again);
  dialog_.Answers("n");
  ExitAndCompare();
}

TEST_F(SetupMenuPtyTest, LevelAndLinkPositionScreens) {
  Start();
  dialog_.Shows(kBanner + kMenu);
  dialog_.Answers("6");
  dialog_.Shows("RAID No : ");
  dialog_.Answers("0");
  dialog_.Shows("RAID Level : ");
  dialog_.Answers("1");
  dialog_.Shows("RAID Level successfully set\n" + kPause);
  dialog_.Answers("");
  dialog_.Shows(kMenu);
  dialog_.Answers("6");
  dialog_.Shows("RAID No : ");
  dialog_.Answers("0");
  dialog_.Shows("RAID Level : ");
  dialog_.Answers("9");
  dialog_.Shows("Error Setting RAID Level\n" + kPause);
  dialog_.Answers("");
  dialog_.Shows(kMenu);
  dialog_.Answers("7");
  dialog_.Shows("RAID No : ");
  dialog_.Answers("0");
  dialog_.Shows("RAID Link Position : ");
  dialog_.Answers("3");
  dialog_.Shows("RAID Link Position successfully set\n" + kPause);
  dialog_.Answers("");
  dialog_.Shows(kMenu);
  dialog_.Answers("7");
  dialog_.Shows("RAID No : ");
  dialog_.Answers("5");
  dialog_.Shows("RAID Link Position : ");
  dialog_.Answers("3");
  dialog_.Shows("Error Setting RAID Link Position\n" + kPause);
  dialog_.Answers("");
  dialog_.Shows(kMenu);
  dialog_.Answers("5");
  dialog_.Shows(Raid(0, "1 2 ", 1, 3) + kPause);
  dialog_.Answers("");
  ExitAndCompare();
}

TEST_F(SetupMenuPtyTest, OtherSelectionsRedrawTheMenu) {
  Start();
  dialog_.Shows(kBanner + kMenu);
  for (const char* selection : {"0", "8", "9", "-3", "11", "abc"}) {
    dialog_.Answers(selection);
    dialog_.Shows(kMenu);
  }
  dialog_.Answers("10");
  ptytest::ExitStatus status = dialog_.Finish();
  EXPECT_TRUE(status.exited && status.code == 255) << status.Describe();
  EXPECT_EQ(dialog_.Screen(), dialog_.expected());
}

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
