// morvane's setup commands and both setup tools on one configuration: what one tool changes,
// the other shows. Real programs and the real RAID setup library, scripted input through a
// pipe; each test has its own engine home and working directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generated/version.h"
#include "tests/console_script_testing.h"
#include "tests/run_program.h"
#include "tests/temp_dir.h"

namespace {

using console_testing::ScopedEngineHome;

const std::string kTitle =
    std::string("MORVANE Tape RAID Test Utility Version ") + TRT_VERSION + "\n";
const std::string kBanner = kTitle + "\n\n";

std::string Morvane() { return BuildDir() + "/bin/morvane"; }
std::string Pellicor() { return BuildDir() + "/bin/pellicor"; }

std::string Raid(int no, const std::string& members, int level) {
  return "Raid" + std::to_string(no) + ":\nDevices:" + members +
         "\nLevel:" + std::to_string(level) + "\nStripeSize:1\nLink Position:0\nTape Size:0\n\n\n";
}

class SetupCommandsTest : public testing::Test {
 protected:
  ProgramRun Run(const std::string& program, const std::vector<std::string>& args,
                 const std::string& input = "") {
    return RunProgram(program, args, {home_.Env()}, dir_.path(), input);
  }
  // One command; its line as the console shows it (after the banner).
  std::string Command(const std::vector<std::string>& args) {
    ProgramRun run = Run(Morvane(), args);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out.substr(0, kBanner.size()), kBanner);
    return run.out.substr(std::min(run.out.size(), kBanner.size()));
  }
  // The configuration report as morvane's setup menu shows it (selection 5).
  std::string MorvaneReport() {
    ProgramRun run = Run(Morvane(), {}, "5\n\n10\n");
    const std::string before = "Enter Selection : ";
    const std::string after = "Press Any Key to Continue.....\n";
    size_t start = run.out.find(before);
    size_t end = run.out.find(after);
    if (start == std::string::npos || end == std::string::npos) return "no report in: " + run.out;
    start += before.size();
    return run.out.substr(start, end - start);
  }
  // The RAID device count pellicor shows.
  std::string PellicorCount() {
    ProgramRun run = Run(Pellicor(), {}, "5\n");
    EXPECT_EQ(run.status, 0) << run.out;
    const std::string label = "Number of Raid devices found are : ";
    size_t at = run.out.find(label);
    if (at == std::string::npos) return "no count in: " + run.out;
    at += label.size();
    return run.out.substr(at, run.out.find(' ', at) - at);
  }

  ScopedEngineHome home_;
  TempWorkingDir dir_;
};

TEST_F(SetupCommandsTest, RemoveTheRaidDeviceNamedByRss) {
  for (int n = 1; n <= 4; ++n) {
    EXPECT_EQ(Command({"-rc"}),
              "RAID Device:" + std::to_string(n) + " Level:0 created successfully\n\n");
  }
  EXPECT_EQ(Command({"-rss4", "-rr"}), "RAID Device Removed successfully:4\n\n");
  EXPECT_EQ(MorvaneReport(), Raid(0, "1 2 ", 0) + Raid(1, "", 0) + Raid(2, "", 0) + Raid(3, "", 0));
  EXPECT_EQ(PellicorCount(), "4");
  EXPECT_EQ(Command({"-RSS4", "-RR"}), "Error Removing RAID:4\n\n");
}

TEST_F(SetupCommandsTest, CreateThenAssignBuildsARaidDevice) {
  EXPECT_EQ(Command({"-rss0", "-rr"}), "RAID Device Removed successfully:0\n\n");
  EXPECT_EQ(Command({"-rc", "-rl1"}), "RAID Device:0 Level:1 created successfully\n\n");
  EXPECT_EQ(Command({"-ra2", "-rss0"}), "Device:2 assigned successfully to RAID:0\n\n");
  EXPECT_EQ(MorvaneReport(), Raid(0, "2 ", 1));
  // Each command's line is in its run's log file too, with CR LF.
  EXPECT_EQ(TempWorkingDir::ReadFile(dir_.path() / "morvane02.log"),
            kTitle + "\r\n\r\nDevice:2 assigned successfully to RAID:0\n\r\n");
}

TEST_F(SetupCommandsTest, RefusedCommands) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } const cases[] = {
      {{"-rss9", "-rr"}, "Error Removing RAID:9\n\n"},
      // The number that -rss gave, since no RAID device was made (level 4 does not exist).
      {{"-rc", "-rl4", "-rss6"}, "Error Creating RAID device:6\n\n"},
      // A member already: refused even though the command forces the assignment.
      {{"-ra1", "-rss0"}, "Error Assigning device to RAID\n\n"},
      {{"-ra1", "-rss3"}, "Error Assigning device to RAID\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Command(c.args), c.want) << c.args[0];
  EXPECT_EQ(MorvaneReport(), Raid(0, "1 2 ", 0));
}

TEST_F(SetupCommandsTest, OnlyOneCommandRuns) {
  // Create before remove before assign, whatever the order of the options.
  EXPECT_EQ(Command({"-ra3", "-rr", "-rc"}), "RAID Device:1 Level:0 created successfully\n\n");
  EXPECT_EQ(Command({"-ra3", "-rss1", "-rr"}), "RAID Device Removed successfully:1\n\n");
  EXPECT_EQ(MorvaneReport(), Raid(0, "1 2 ", 0));
}

TEST_F(SetupCommandsTest, PellicorsSetupIsSeenByMorvane) {
  // Create RAID device 1 (level 1, link position 0), then assign the changer 0 to it.
  ProgramRun run = Run(Pellicor(), {}, "1\n1\n0\n2\n1\n0\n5\n");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("\t\t\tDevice to assign : 0 \t\t\tDevice assigned successfully\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(MorvaneReport(), Raid(0, "1 2 ", 0) + Raid(1, "0 ", 1));
}

TEST_F(SetupCommandsTest, MorvanesSetupIsSeenByPellicor) {
  EXPECT_EQ(PellicorCount(), "1");
  // The create screen: level 1, position 0, no second RAID device; then remove RAID device 0.
  ProgramRun run = Run(Morvane(), {}, "1\n1\n0\nn\n2\n0\nn\n10\n");
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(PellicorCount(), "1");
  EXPECT_EQ(MorvaneReport(), "");  // RAID device 1 is left, but no RAID device 0
  ProgramRun pellicor = Run(Pellicor(), {}, "4\n1\n\n5\n");
  EXPECT_NE(pellicor.out.find("\t\t\tRAID Removed successfully\n"), std::string::npos)
      << pellicor.out;
  EXPECT_EQ(PellicorCount(), "0");
}

}  // namespace
