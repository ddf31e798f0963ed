// morvane as a person runs it: the real binary, bound at load time to a tape service library
// chosen with LD_LIBRARY_PATH.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "generated/version.h"
#include "tests/run_program.h"
#include "tests/temp_dir.h"

namespace {

// Runs the installed-style binary once or more per test in a fresh working directory and compares
// its exit status, output and log files with exact text. Most tests bind it to the fake tape
// service library through OpenServiceEnv(); one leaves that out, so that no service answers.
// Inputs are prepared as files, standard input or environment settings before the program starts,
// and nothing is shared between tests but the constant texts. The banner opens the program's
// output, so expected texts are built on kTitle.
const std::string kTitle =
    std::string("MORVANE Tape RAID Test Utility Version ") + TRT_VERSION + "\n";

// Compared as a whole with the program's output, so a change to a single character of the
// program's usage text has to be made here too.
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
  // The log gets the banner but not the usage text. The title keeps its bare line feed, while the
  // blank lines after it end in CR LF.
  EXPECT_EQ(TempWorkingDir::ReadFile(dir.path() / "morvane00.log"), kTitle + "\r\n\r\n");

  // Run in the same directory on purpose: morvane00.log is taken, so this run has to move on to
  // morvane01.log.
  ProgramRun second = RunProgram(Morvane(), {}, {OpenServiceEnv()}, dir.path());
  EXPECT_EQ(second.status, 255);
  EXPECT_EQ(TempWorkingDir::ReadFile(dir.path() / "morvane01.log"), kTitle + "\r\n\r\n");
}

TEST(MorvaneBinary, RefusesAnUnusableSettingBeforeAnythingRuns) {
  TempWorkingDir dir;
  ProgramRun run = RunProgram(Morvane(), {"-b1", "-nc30"}, {OpenServiceEnv()}, dir.path());
  EXPECT_EQ(run.status, 255);
  // The whole output is compared, so the valid -b1 beside the bad option must not have started
  // anything.
  EXPECT_EQ(run.out, kTitle + "\n\nOption -nc30: concurrent streams must be 1 to 20\n");
}

TEST(MorvaneBinary, WithoutATapeServiceItIsASetupRun) {
  TempWorkingDir dir;
  // The build's own liboxl.so with no daemon: no tape service answers. The setup menu ends
  // when its input ends.
  std::string home = "TAPEENGINE_HOME=" + (dir.path() / "home").string();
  // No library path is passed, and the home directory named here is never created by the test.
  ProgramRun run = RunProgram(Morvane(), {"-b1"}, {home}, dir.path());
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out.substr(0, kTitle.size() + 2), kTitle + "\n\n");
  // "Option" occurs both in the usage text and in the message for a refused setting, so its
  // absence rules out both of those endings.
  EXPECT_EQ(run.out.find("Option"), std::string::npos);
}

// Input that ends at a prompt of the test run ends the run with 255, and one line on standard
// error names the prompt that was waiting.
TEST(MorvaneBinary, EndOfInputAtATestRunPromptNamesThePrompt) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string prompt;
  } kCases[] = {
      {"streams to restore", {"-h"}, "", "No Of streams to be restored"},
      {"a stream to restore", {"-h"}, "2\n5\n", "Stream 1"},
      {"group name", {"-b1"}, "", "Group Name ?"},
      {"debug level", {"-u"}, "", "Debug Level"},
      {"RAID device number", {"-f", "-g0"}, "", "Enter RAID Device number"},
  };
  for (const auto& c : kCases) {
    TempWorkingDir dir;
    ProgramRun run = RunProgram(Morvane(), c.args, {OpenServiceEnv()}, dir.path(), c.input);
    EXPECT_EQ(run.status, 255) << c.name << "\n" << run.out;
    const std::string told = "morvane: input ended at the \"" + c.prompt + "\" prompt\n";
    EXPECT_NE(run.out.find(told), std::string::npos) << c.name << "\n" << run.out;
    // The first and the last occurrence being the same means the message is printed once, not
    // repeated by outer prompts.
    EXPECT_EQ(run.out.find("input ended"), run.out.rfind("input ended")) << c.name;
  }
}

TEST(MorvaneBinary, RawReadOfTheSizeOptionReadsAtLeastThatMuch) {
  TempWorkingDir dir;
  {
    // The inner scope closes the file, so all of its data is written before the program opens it.
    std::ofstream file(dir.path() / "disk", std::ios::binary);
    std::string block(1 << 20, 'd');
    // 16 MiB is 256 reads of 64 KiB, more than the 211 the run makes, so the end of the file does
    // not cut the count short.
    for (int i = 0; i < 16; ++i) file << block;
  }
  // -ks10 asks for 12,533,760 bytes: 192 reads of 64 KiB reach it, and the 19 other reads
  // in flight then still count.
  ProgramRun run = RunProgram(Morvane(), {"-ks10", "-kd./disk"}, {OpenServiceEnv()}, dir.path());
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.out.substr(0, kTitle.size() + 2), kTitle + "\n\n");
  const size_t report = run.out.find("Total Kbytes Read  : ");
  ASSERT_NE(report, std::string::npos) << run.out;
  // 192 + 19 = 211 reads of 65,536 bytes are 13,828,096 bytes, or 13,504 KB. The label takes 21
  // characters and the number with its line feed 6, which makes 27.
  EXPECT_EQ(run.out.substr(report, 27), "Total Kbytes Read  : 13504\n");
  // Progress lines end in a carriage return, so the last one before the report closes the final
  // count. Its text is 22 characters long, and the assertion keeps the subtraction from going
  // below zero.
  const size_t last_progress_end = run.out.rfind('\r', report);
  ASSERT_GE(last_progress_end, 22u);
  EXPECT_EQ(run.out.substr(last_progress_end - 22, 23), "13828096 Bytes read...\r");
}

// These runs end with status 0 although nothing was read, unlike a refused test run setting, which
// gives 255.
TEST(MorvaneBinary, RawReadFailuresAndRefusedSettings) {
  TempWorkingDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string want;  // after the banner
  } cases[] = {
      {{"-kdno-such-disk"}, "Cannot open drive [no-such-disk], 2"},
      {{"-kc0", "-kd./x"},
       "Using 0 KB block reads\nRead chunk size of 0 KB cannot be used; use -kc1 to -kc1048576\n"},
      {{"-ki0"}, "0 reads in flight cannot be kept; use -ki1 to -ki65535\n"},
  };
  for (const Case& c : cases) {
    ProgramRun run = RunProgram(Morvane(), c.args, {OpenServiceEnv()}, dir.path());
    EXPECT_EQ(run.status, 0) << c.args[0];
    EXPECT_EQ(run.out, kTitle + "\n\n" + c.want) << c.args[0];
  }
}

TEST(MorvaneBinary, ScsiInventoryAfterTheRunFromTheSysfsItIsGiven) {
  TempWorkingDir dir;
  // The directory name is host:bus:target:unit, which the table shows as Board 2, Bus 0, ScsiID 4
  // and LUN 0.
  const std::filesystem::path unit = dir.path() / "sys/bus/scsi/devices/2:0:4:0";
  std::filesystem::create_directories(unit);
  // The length 8 is given because the header holds NUL bytes that would end a C string early. Its
  // first byte, 1, is the SCSI type for tape and appears as DeviceType 1; the text after the
  // header becomes InquiryData.
  std::ofstream(unit / "inquiry", std::ios::binary)
      << std::string("\x01\0\0\0\0\0\0\0", 8) << "HALVTEC LTO-9 DRIVE     H9A1";
  ProgramRun run =
      RunProgram(Morvane(), {"-yc"},
                 {OpenServiceEnv(), "TRT_SYSFS_ROOT=" + (dir.path() / "sys").string()}, dir.path());
  EXPECT_EQ(run.status, 0) << run.out;
  const std::string rule(76, '-');
  // Searched for rather than compared whole, since the inventory comes after the run's other
  // output. The second rule directly below the row shows that only this one unit was listed.
  EXPECT_NE(run.out.find("Board  Bus  ScsiID  LUN  DeviceType  Claimed InquiryData\n" + rule +
                         "\n2      0    4       0    1           N       HALVTEC LTO-9 DRIVE     "
                         "H9A1\n" +
                         rule + "\n"),
            std::string::npos)
      << run.out;
}

}  // namespace
