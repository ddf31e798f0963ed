/*
 * Drives MorvaneMain with recording doubles for the modes and a fake tape service, and checks
 * which mode ran, the exit status and the output. Each run clears the record and resets
 * testConfig, then builds an argument list and captures standard output. The fake has to be reset,
 * and given its probe result, before the run, because the probe is what splits setup runs from
 * test runs. The tests work in a temporary directory, where the log file is written.
 */
#include "shell/morvane.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "generated/version.h"
#include "tests/fakes/fake_oxl.h"
#include "tests/temp_dir.h"
#include "toolbase/log.h"
#include "toolbase/run_config.h"

namespace {

// Test doubles of the modes: each records its name and what it was given.
std::string ran;
// The doubles record values from testConfig as well as their names, which shows that the options
// were parsed before the mode was called.
void CreateRaid() { ran += "create(level " + std::to_string(testConfig.raidLevel) + ") "; }
void RemoveRaid() { ran += "remove(" + std::to_string(testConfig.raidDevice) + ") "; }
void AssignDrive() {
  ran += "assign(" + std::to_string(testConfig.assignDrive) + " to " +
         std::to_string(testConfig.raidDevice) + ") ";
}
void SetupMenu() { ran += "menu "; }
void Monitor() { ran += testConfig.monitorMultiLine ? "monitor(multi) " : "monitor(single) "; }
void RawRead(const char* drive) { ran += std::string("raw(") + drive + ") "; }
// Returns 1, a status that MorvaneMain never produces by itself, so a case that wants 1 proves the
// result was passed through.
int32_t TestRun() {
  ran += "testrun ";
  return 1;
}
const MorvaneModes kModes = {CreateRaid, RemoveRaid, AssignDrive, SetupMenu,
                             Monitor,    RawRead,    TestRun};

struct MorvaneRun {
  int status;
  std::string out;
};

// The arguments are taken by value because argv points into these strings, which have to stay
// alive and writable until MorvaneMain returns.
MorvaneRun RunMorvane(std::vector<std::string> args) {
  ran.clear();
  ResetTestConfig();
  std::vector<char*> argv{const_cast<char*>("morvane")};
  for (auto& a : args) argv.push_back(a.data());
  testing::internal::CaptureStdout();
  int status = MorvaneMain(static_cast<int>(argv.size()), argv.data(), kModes);
  return {status, testing::internal::GetCapturedStdout()};
}

// One newline belongs to the banner text, one to the LogPrint call that prints it and one to the
// empty LogPrint call after it.
const std::string kBanner =
    std::string("MORVANE Tape RAID Test Utility Version ") + TRT_VERSION + "\n\n\n";

struct Case {
  bool serviceAnswers;
  std::vector<std::string> args;
  std::string wantRan;
  int wantStatus;
};

TEST(MorvaneMain, RunsExactlyOneModeInItsPrecedence) {
  // The cases with several flags pin the precedence: create before remove before assign in a setup
  // run, monitor before raw read before the test sequence otherwise. The two cases with an empty
  // wantRan are settings refused by CheckSettings: -ks9999 asks for 9999 * 1253376 = 12532506624
  // bytes, too many for 32 bits, and -nc0 is below the minimum of 1.
  const Case kCases[] = {
      {false, {}, "menu ", -1},
      {false, {"-rc", "-rl1"}, "create(level 1) ", -1},
      {false, {"-rc", "-rr"}, "create(level 0) ", -1},
      {false, {"-rss4", "-rr"}, "remove(4) ", -1},
      {false, {"-ra2", "-rss0", "-rr"}, "remove(0) ", -1},
      {false, {"-ra2", "-rss3"}, "assign(2 to 3) ", -1},
      {false, {"-b1", "-m", "-k"}, "menu ", -1},
      {false, {"-nc0"}, "menu ", -1},  // a setup run ignores the test settings
      {true, {"-rc"}, "testrun ", 1},  // a test run ignores the setup commands
      {true, {"-m", "-k"}, "monitor(single) ", 0},
      {true, {"-b1", "-ML"}, "monitor(multi) ", 0},
      {true, {"-kdsdb", "-b1"}, "raw(sdb) ", 0},
      {true, {"-b1"}, "testrun ", 1},
      {true, {"-nc0", "-m"}, "monitor(single) ", 0},
      {true, {"-ks9999", "-b1"}, "", -1},
      {true, {"-nc0"}, "", -1},
  };
  TempWorkingDir dir;
  for (const Case& c : kCases) {
    std::string name = c.serviceAnswers ? "service, " : "no service, ";
    for (const auto& a : c.args) name += a + " ";
    fakes::FakeOxl::Get().Reset();
    // 171 is the result that the probe takes as "service not running"; without a set result the
    // fake lets the handle open.
    if (!c.serviceAnswers) fakes::FakeOxl::Get().SetResult("OXLCreateHandle", 171);
    MorvaneRun run = RunMorvane(c.args);
    EXPECT_EQ(ran, c.wantRan) << name;
    EXPECT_EQ(run.status, c.wantStatus) << name;
    // Only the start of the output is compared, since a refused setting adds its own line after
    // the banner.
    EXPECT_EQ(run.out.substr(0, kBanner.size()), kBanner) << name;
  }
}

TEST(MorvaneMain, RefusedSettingIsOneLineAfterTheBanner) {
  TempWorkingDir dir;
  fakes::FakeOxl::Get().Reset();
  MorvaneRun run = RunMorvane({"-b1", "-c0"});
  EXPECT_EQ(run.status, -1);
  EXPECT_EQ(run.out, kBanner + "Option -c0: chunk count must be 1 to 65536\n");
  EXPECT_EQ(ran, "");
}

TEST(MorvaneMain, ProbeOpensAndReleasesOneAdminHandle) {
  TempWorkingDir dir;
  fakes::FakeOxl& fake = fakes::FakeOxl::Get();
  fake.Reset();
  RunMorvane({"-m"});
  // The whole call list is compared, so a second handle, or one left open, fails here. The 8 is
  // the admin open mode, seen again in the first bytes below.
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"OXLCreateHandle 8 TEST", "OXLCloseHandle"}));
  ASSERT_EQ(fake.HandleParams().size(), 1u);
  OXLHandleParams p = fake.HandleParams()[0];
  // Checks the parameter block byte by byte, because its layout matters as well as its values:
  // mode at offset 0, the blank name at 4, "TEST" at 68 and the connection kind at 120. The text
  // checks include the terminating zero, and the number checks expect the lowest byte first.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&p);
  EXPECT_EQ(std::memcmp(bytes, "\x08\0\0\0", 4), 0);
  EXPECT_EQ(std::memcmp(bytes + 4, " \0", 2), 0);
  EXPECT_EQ(std::memcmp(bytes + 68, "TEST\0", 5), 0);
  EXPECT_EQ(std::memcmp(bytes + 120, "\x01\0\0\0", 4), 0);
}

// A probe that fails for another reason than "no tape service" says so on standard error, then
// the setup run follows as for no service.
TEST(MorvaneMain, AProbeRefusedForAnotherReasonIsToldBeforeTheSetupRun) {
  // 171 is the silent case, 173 and 174 have reasons of their own, and 172 stands for any other
  // error and gets the general wording.
  const struct {
    int32_t result;
    const char* told;  // on standard error; empty: nothing
  } kCases[] = {
      {171, ""},
      {173,
       "morvane: the tape service refused a handle with error 173 (access denied: it "
       "serves another user); running the RAID setup\n"},
      {174,
       "morvane: the tape service refused a handle with error 174 (it holds as many "
       "handles as it can); running the RAID setup\n"},
      {172,
       "morvane: the tape service refused a handle with error 172 (it gave no reason); "
       "running the RAID setup\n"},
  };
  TempWorkingDir dir;
  for (const auto& c : kCases) {
    fakes::FakeOxl::Get().Reset();
    fakes::FakeOxl::Get().SetResult("OXLCreateHandle", c.result);
    testing::internal::CaptureStderr();
    MorvaneRun run = RunMorvane({});
    const std::string err = testing::internal::GetCapturedStderr();
    // Standard error must match in full, so the empty text for 171 proves that nothing was
    // printed.
    EXPECT_EQ(err, c.told) << c.result;
    EXPECT_EQ(ran, "menu ") << c.result;
    EXPECT_EQ(run.out.substr(0, kBanner.size()), kBanner) << c.result;
  }
}

TEST(MorvaneMain, UsageTextWhenTheServiceAnswersAndNoArguments) {
  TempWorkingDir dir;
  fakes::FakeOxl::Get().Reset();
  MorvaneRun run = RunMorvane({});
  EXPECT_EQ(run.status, -1);
  EXPECT_EQ(ran, "");
  EXPECT_EQ(run.out.substr(0, kBanner.size()), kBanner);
  std::string usage = run.out.substr(kBanner.size());
  EXPECT_EQ(usage.substr(0, 30), "Usage    : morvane [options] \n");
  // One newline for each entry of kUsageLines.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 23);
  // The log holds the banner alone, because PrintUsage writes to the console and not through
  // LogPrint. In the file LogPrint ends its lines with "\r\n", while the plain "\n" comes from the
  // banner text.
  EXPECT_EQ(TempWorkingDir::ReadFile("morvane00.log"),
            std::string("MORVANE Tape RAID Test Utility Version ") + TRT_VERSION + "\n\r\n\r\n");
}

}  // namespace
