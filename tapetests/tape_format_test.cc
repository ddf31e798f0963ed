/*
 * Runs the format step against the fake tape service and checks the three things it leaves behind:
 * the log lines, the ordered service calls and the format record. The fixture gives each test
 * fresh settings and a fresh log, so whole lists can be compared exactly. Failures are injected by
 * giving one service call an error result before the step runs. The console prompt is exercised in
 * a child process that has its own input.
 */
#include "tapetests/tape_format.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tapetests/tape_fixture_testing.h"
#include "tapetests/tape_steps.h"

namespace {

class TapeFormatTest : public tapetest::TapeTest {};

const std::vector<std::string> kBanner = {
    "*****************************************************************",
    "*                      FORMAT TAPE RAID                         *",
    "*****************************************************************"};

// Takes `lines` by value, so appending works on a copy and the shared banner stays as it is for
// the next case.
std::vector<std::string> With(std::vector<std::string> lines,
                              const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

TEST_F(TapeFormatTest, FormatsTheGivenDeviceAsATestTape) {
  testConfig.formatDevice = 5;
  // The clock is read on both sides of the call because the step reads it itself. The expiry must
  // lie between the two readings plus 365 days, which holds even if a second passes in between.
  const uint32_t before = static_cast<uint32_t>(CalendarNow());
  EXPECT_EQ(FormatTestTape(), 0);
  const uint32_t after = static_cast<uint32_t>(CalendarNow());
  EXPECT_EQ(Console().find("Enter RAID Device number"), std::string::npos);
  EXPECT_EQ(LogLines(),
            With(kBanner, {"Formatting RAID Device          : 5", "", "RAIDFormat SUCCESS"}));
  EXPECT_EQ(fake_.Calls(), (std::vector<std::string>{"OXLCreateHandle 8 TEST", "OXLFormatTape 5",
                                                     "OXLCloseHandle"}));
  ASSERT_EQ(fake_.FormatParams().size(), 1u);
  // A copy, because the known fields are cleared below to compare the remainder of the record with
  // zero.
  OXLFormatParams p = fake_.FormatParams()[0];
  EXPECT_STREQ(p.tapeName, "MORVANE-INVALID TAPE");
  EXPECT_EQ(p.formatMode, 2);
  EXPECT_EQ(p.sessionNo, 1);
  const uint32_t expires = p.expirationDate;
  EXPECT_GE(expires, before + 31536000u);
  EXPECT_LE(expires, after + 31536000u);
  // Nothing else of the record is set.
  std::memset(p.tapeName, 0, sizeof p.tapeName);
  p.formatMode = 0;
  p.sessionNo = 0;
  p.expirationDate = 0;
  const OXLFormatParams zero = {};
  EXPECT_EQ(std::memcmp(&p, &zero, sizeof p), 0);
}

TEST_F(TapeFormatTest, FailuresAndTheirResults) {
  // One case for each service call of the step. A failed open or format gives -1 whatever the
  // error was, while a failed close hands its own code, 150, back to the caller. The call lists
  // also show that the handle is closed after a failed format, but not when none was opened.
  struct {
    const char* name;
    const char* op;
    int32_t error;
    int32_t want;
    std::vector<std::string> lines;
    std::vector<std::string> calls;
  } kCases[] = {
      {"no handle",
       "OXLCreateHandle",
       171,
       -1,
       With(kBanner, {"Error Creating OXLHandle, 171,0xab"}),
       {"OXLCreateHandle 8 TEST"}},
      {"format fails",
       "OXLFormatTape",
       165,
       -1,
       With(kBanner, {"Formatting RAID Device          : 3", "", "OXLFormatTape Error, 165"}),
       {"OXLCreateHandle 8 TEST", "OXLFormatTape 3", "OXLCloseHandle"}},
      {"release fails",
       "OXLCloseHandle",
       150,
       150,
       With(kBanner, {"Formatting RAID Device          : 3", "", "RAIDFormat SUCCESS"}),
       {"OXLCreateHandle 8 TEST", "OXLFormatTape 3", "OXLCloseHandle"}},
  };
  // The fixture sets up once per test, not per case, so the fake, the log and the device are set
  // again here. Otherwise the exact comparisons would also see the previous case's calls and
  // lines.
  for (const auto& k : kCases) {
    fake_.Reset();
    LogInit();
    testConfig.formatDevice = 3;
    fake_.SetResult(k.op, k.error);
    EXPECT_EQ(FormatTestTape(), k.want) << k.name;
    EXPECT_EQ(LogLines(), k.lines) << k.name;
    EXPECT_EQ(fake_.Calls(), k.calls) << k.name;
  }
}

TEST_F(TapeFormatTest, AsksForTheDeviceWhenNoneWasGiven) {
  ChildRun run = RunInChild(" 9\n", [] {
    int32_t result = FormatTestTape();
    // The fake's calls are recorded in the child, so they are printed for the parent to find in
    // the output.
    for (const auto& c : fakes::FakeOxl::Get().Calls()) std::printf("[%s]", c.c_str());
    return result == 0 && testConfig.formatDevice == 9 ? 0 : 1;
  });
  EXPECT_EQ(run.status, 0);
  // The prompt has no newline and the piped answer is not echoed, so the first log line follows it
  // directly. The blank before the 9 in the input is skipped.
  EXPECT_NE(run.out.find("Enter RAID Device number : Formatting RAID Device          : 9\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("[OXLFormatTape 9]"), std::string::npos) << run.out;
}

TEST_F(TapeFormatTest, NoPromptWhenNoHandle) {
  fake_.SetResult("OXLCreateHandle", 171);
  EXPECT_EQ(FormatTestTape(), -1);
  EXPECT_EQ(Console().find("Enter RAID"), std::string::npos);
  // The device still has its ask marker, so a later call would prompt.
  EXPECT_EQ(testConfig.formatDevice, kAskFormatDevice);
}

}  // namespace
