// pellicor on a terminal: the real program bound to the real RAID setup library, each test
// with an engine home of its own. Only what a terminal or the real library shows is checked
// here (clear screens, single keys without echo, terminal modes at the end of input, devices
// the library reads from its key store); the screens' texts are checked against the fake in
// installer/installer_menu_test.cc.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/key_store_file.h"
#include "raidstore/raid_config.h"
#include "tests/console_script_testing.h"
#include "tests/pty/pty_dialog_testing.h"
#include "tests/pty/pty_harness.h"
#include "tests/run_program.h"

namespace {

using console_testing::kClearScreen;
using console_testing::PtyDialog;
using console_testing::ScopedEngineHome;

const std::string kRule(82, '-');
const std::string kHead =
    "\nDeviceNo   Board  Bus  ScsiID  LUN  DeviceType      InquiryData\n" + kRule + "\n";
// The library's default inventory: a changer and four tape drives.
const std::string kDefaultRows =
    "0          0      0    0       0    17(CHANGER)      TAPEENG  VIRTUAL CHANGER  1.00\n"
    "1          0      0    1       0    5 (TAPE)         TAPEENG  VIRTUAL DRIVE    1.00\n"
    "2          0      0    2       0    5 (TAPE)         TAPEENG  VIRTUAL DRIVE    1.00\n"
    "3          0      0    3       0    5 (TAPE)         TAPEENG  VIRTUAL DRIVE    1.00\n"
    "4          0      0    4       0    5 (TAPE)         TAPEENG  VIRTUAL DRIVE    1.00\n";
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

std::string Screen(int raidCount, const std::string& rows = kDefaultRows) {
  return kHead + rows + kRule +
         "\n\t\tNumber of Raid devices found are : " + std::to_string(raidCount) + " \n" + kRule +
         kModule;
}
// Every screen after the first follows a clear screen.
std::string Next(int raidCount, const std::string& rows = kDefaultRows) {
  return kClearScreen + Screen(raidCount, rows);
}

std::string Pellicor() { return BuildDir() + "/bin/pellicor"; }

class PellicorPtyTest : public testing::Test {
 protected:
  void Start() {
    ptytest::PtyOptions options;
    options.argv = {Pellicor()};
    options.env = {home_.Env()};
    ASSERT_TRUE(program_.Start(options)) << program_.Error();
  }

  void ExitAndCompare(int raidCount, const std::string& rows = kDefaultRows) {
    dialog_.Shows(Next(raidCount, rows));
    dialog_.Answers("5");
    dialog_.Shows("\t\t\tExiting...");
    ptytest::ExitStatus status = dialog_.Finish();
    EXPECT_TRUE(status.exited && status.code == 0) << status.Describe();
    EXPECT_EQ(dialog_.Screen(), dialog_.expected());
  }

  ScopedEngineHome home_;
  ptytest::PtyProcess program_;
  PtyDialog dialog_{program_};
};

// The first screen, with the real library's default inventory, comes without a clear screen;
// each pause ends at one key, without Enter and not echoed, and the next screen begins on a
// cleared terminal.
TEST_F(PellicorPtyTest, APauseTakesOneKeyWithoutEchoAndTheNextScreenIsCleared) {
  Start();
  dialog_.Shows(Screen(1));
  for (const char* key : {"x", " ", "\r"}) {
    dialog_.Answers("0");  // no such selection: straight to the pause
    dialog_.Shows(kPressAnyKey);
    dialog_.PressesKey(key);
    dialog_.Shows(Next(1));
  }
  dialog_.Answers("5");
  dialog_.Shows("\t\t\tExiting...");
  ptytest::ExitStatus status = dialog_.Finish();
  EXPECT_TRUE(status.exited && status.code == 0) << status.Describe();
  EXPECT_EQ(dialog_.Screen(), dialog_.expected());
}

// The library reads its devices from the key store on every call: a device written while
// pellicor runs is in the next list, while the main table keeps the count read at start.
TEST_F(PellicorPtyTest, ListsOfferOnlyChangersAndTheTableKeepsItsLength) {
  // A second changer, a disk and a CD-ROM beside the default inventory.
  platform::KeyStoreFile store(home_.path());
  ASSERT_TRUE(store
                  .Update([](platform::KeyStore& s) {
                    if (auto st = raidstore::AddDefaultLibraryIfMissing(s); !st.ok()) return st;
                    for (const raidstore::DeviceConfig& d :
                         {raidstore::DeviceConfig{7, 1, 0, 5, 0, 17, "SECOND CHANGER"},
                          raidstore::DeviceConfig{8, 1, 0, 6, 0, 2, "DISK"},
                          raidstore::DeviceConfig{9, 1, 0, 7, 0, 258, "CD"}}) {
                      if (auto st = raidstore::WriteDevice(s, d); !st.ok()) return st;
                    }
                    return platform::Status();
                  })
                  .ok());
  const std::string rows = kDefaultRows +
                           "7          1      0    5       0    17(CHANGER)      SECOND CHANGER\n"
                           "8          1      0    6       0    2 (HDD)          DISK\n"
                           "9          1      0    7       0    258(CDROM)        CD\n";
  Start();
  dialog_.Shows(Screen(1, rows));
  dialog_.Answers("2");
  dialog_.Shows("\t\t\tRAID Device No : ");
  dialog_.Answers("0");
  dialog_.Shows("\t\t\tDevice to assign : 0 7 ");
  dialog_.Answers("7");
  dialog_.Shows("\t\t\tDevice assigned successfully\n" + kPressAnyKey);
  // Devices that come later are in the lists, not in the main table.
  ASSERT_TRUE(store
                  .Update([](platform::KeyStore& s) {
                    return raidstore::WriteDevice(
                        s, raidstore::DeviceConfig{10, 1, 0, 8, 0, 17, "THIRD CHANGER"});
                  })
                  .ok());
  dialog_.PressesKey("k");
  dialog_.Shows(Next(1, rows));
  dialog_.Answers("3");
  dialog_.Shows("\t\t\tRaid Device No : ");
  dialog_.Answers("0");
  dialog_.Shows("\t\t\tDevice to Remove : 0 7 10 ");
  dialog_.Answers("1");  // not listed, but passed on
  dialog_.Shows("\t\t\tDevice Removed successfully\n" + kPressAnyKey);
  dialog_.PressesKey("k");
  ExitAndCompare(1, rows);
}

TEST_F(PellicorPtyTest, EndOfInputAtAnyPromptEndsTheRunAndRestoresTheTerminal) {
  struct Step {
    const char* prompt;
    const char* answer;  // "" for a single key; null: the input ends here
  };
  const std::vector<std::vector<Step>> cases = {
      {{"\t\t\tSelection : ", nullptr}},
      {{"\t\t\tSelection : ", "1"}, {"\t\t\tRAID level : ", nullptr}},
      {{"\t\t\tSelection : ", "2"},
       {"\t\t\tRAID Device No : ", "0"},
       {"\t\t\tDevice to assign : 0 ", nullptr}},
      {{"\t\t\tSelection : ", "0"}, {"\t\t\tPress any key", nullptr}},
  };
  for (const auto& steps : cases) {
    const std::string last = steps.back().prompt;
    ScopedEngineHome home;
    ptytest::PtyProcess program;
    ptytest::PtyOptions options;
    options.argv = {Pellicor()};
    options.env = {home.Env()};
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
    dialog.EndsInput();  // at "Press any key" the Ctrl-D is the key
    ptytest::ExitStatus status = dialog.Finish();
    EXPECT_TRUE(status.exited && status.code == 1) << last << status.Describe();
    std::string screen = dialog.Screen();
    EXPECT_EQ(screen.substr(screen.size() - std::min(screen.size(), last.size())), last) << screen;
    std::optional<struct termios> after = program.TerminalModes();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(console_testing::ModeDifference(*before, *after), "") << last;
  }
}

}  // namespace
