// morvane as a person runs it: the real binary, bound at load time to a tape service library
// chosen with LD_LIBRARY_PATH.
#include <string>

#include <gtest/gtest.h>

#include "generated/version.h"
#include "tests/run_program.h"
#include "tests/temp_dir.h"

namespace {

const std::string kTitle =
    std::string("MORVANE Tape RAID Test Utility Version ") + TRT_VERSION + "\n";

const char kUsage[] =
    "Usage    : morvane [options] \n"
    "Options\n"
    "\t-f     :- Format Tape before test\n"
    "\t-b#    :- Number of sessions to backup\n"
    "\t-bs#   :- Number of sessions to backup serially\n"
    "\t-r#    :- Number of sessions to restore\n"
    "\t-rs#   :- Number of sessions to restore serially\n"
    "\t-s#    :- Start session no. for restore\n"
    "\t          (Default 1 if no backup, or backup start session)\n"
    "\t-speed :- Run only speed test\n"
    "\t-d#    :- Use Device Number.\n"
    "\t-g#    :- Use Group Number.\n"
    "\t-q     :- Quick Test.\n"
    "\t-k     :- RAW READ Test.\n"
    "\t\t\t-kc:  Read Chunk Size in KB\n"
    "\t\t\t-ki:  Max Concurrent IO\n"
    "\t\t\t-kt:  Max Concurrent Threads\n"
    "\t\t\t-ks:  Drive read size in MB\n"
    "\t\t\t-kd:  Drive\n"
    "\t\t\t Eg. MORVANE -kdC:\n"
    "\t-v     :- RAID Device Managements.\n"
    "\t-m     :- RAID Monitor (Single Line).\n"
    "\t-ml    :- RAID Monitor (multipe Lines).\n";

std::string Morvane() { return BuildDir() + "/bin/morvane"; }
std::string OpenServiceEnv() { return "LD_LIBRARY_PATH=" + BuildDir() + "/fakes/oxl-open"; }

TEST(MorvaneBinary, UsageTextAndOneNewLogFilePerRun) {
  TempWorkingDir dir;
  ProgramRun first = RunProgram(Morvane(), {}, {OpenServiceEnv()}, dir.path());
  EXPECT_EQ(first.status, 255);
  EXPECT_EQ(first.out, kTitle + "\n\n" + kUsage);
  EXPECT_EQ(TempWorkingDir::ReadFile(dir.path() / "morvane00.log"), kTitle + "\r\n\r\n");

  ProgramRun second = RunProgram(Morvane(), {}, {OpenServiceEnv()}, dir.path());
  EXPECT_EQ(second.status, 255);
  EXPECT_EQ(TempWorkingDir::ReadFile(dir.path() / "morvane01.log"), kTitle + "\r\n\r\n");
}

TEST(MorvaneBinary, RefusesAnUnusableSettingBeforeAnythingRuns) {
  TempWorkingDir dir;
  ProgramRun run = RunProgram(Morvane(), {"-b1", "-nc30"}, {OpenServiceEnv()}, dir.path());
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, kTitle + "\n\nOption -nc30: concurrent streams must be 1 to 20\n");
}

TEST(MorvaneBinary, WithoutATapeServiceItIsASetupRun) {
  TempWorkingDir dir;
  // The build's own liboxl.so with no daemon: no tape service answers. The setup menu ends
  // when its input ends.
  std::string home = "TAPEENGINE_HOME=" + (dir.path() / "home").string();
  ProgramRun run = RunProgram(Morvane(), {"-b1"}, {home}, dir.path());
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out.substr(0, kTitle.size() + 2), kTitle + "\n\n");
  EXPECT_EQ(run.out.find("Option"), std::string::npos);
}

}  // namespace
