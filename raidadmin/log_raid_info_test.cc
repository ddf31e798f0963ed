/*
 * Runs LogRaidInfo against a scripted fake of the tape service, then compares the console text,
 * the log file and the recorded calls. The fake and testConfig are shared by the tests, so SetUp
 * resets both before each one and then starts the log.
 */
#include "raidadmin/log_raid_info.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fakes/fake_oxl.h"
#include "tests/temp_dir.h"
#include "toolbase/log.h"
#include "toolbase/run_config.h"

namespace {

class LogRaidInfoTest : public testing::Test {
 protected:
  void SetUp() override {
    fake_.Reset();
    ResetTestConfig();
    LogInit();
  }
  fakes::FakeOxl& fake_ = fakes::FakeOxl::Get();
  // Being a member, it is constructed before SetUp runs, so it is in place when LogInit is called.
  TempWorkingDir dir_;
};

TEST_F(LogRaidInfoTest, LogsEachMemberOnALineOfItsOwn) {
  OXLRAIDInfo& info = fake_.script().raidInfo;
  info.level = 1;
  info.deviceCount = 3;
  info.devices[0] = 4;
  info.devices[1] = 5;
  info.devices[2] = 9;
  info.stripSize = 64;
  // Set although LogRaidInfo does not print it: the exact comparisons below would fail if it
  // appeared.
  info.tapeFlag = 0xDEADBEEF;
  testing::internal::CaptureStdout();
  LogRaidInfo(2);
  std::string console = testing::internal::GetCapturedStdout();
  // LogPrint ends each message with its own newline, so a text already ending in one leaves a
  // blank line, while the device texts, which have none, do not.
  const std::string lines =
      "RAID successfully received RAID info\n\n"
      "No of tape devices: 3\n\n"
      "   Device: 4\n   Device: 5\n   Device: 9\n"
      "\n\n"
      "RAID Level: 1\n\n"
      "RAID Strip Size: 64\n\n";
  EXPECT_EQ(console, lines);
  // The file gets CR LF after each message, but a newline inside the text stays bare: "RAID Level:
  // 1\n" is stored with "\n\r\n" at its end.
  EXPECT_EQ(TempWorkingDir::ReadFile(LogFileName()),
            "RAID successfully received RAID info\n\r\n"
            "No of tape devices: 3\n\r\n"
            "   Device: 4\r\n   Device: 5\r\n   Device: 9\r\n"
            "\n\r\n"
            "RAID Level: 1\n\r\n"
            "RAID Strip Size: 64\n\r\n");
  EXPECT_EQ(fake_.Calls(), (std::vector<std::string>{"OXLCreateHandle 8 TEST", "OXLRAIDGetInfo 2",
                                                     "OXLCloseHandle"}));
  ASSERT_EQ(fake_.HandleParams().size(), 1u);
  EXPECT_STREQ(fake_.HandleParams()[0].serverName, " ");
  EXPECT_EQ(fake_.HandleParams()[0].connectionKind, 1u);
}

TEST_F(LogRaidInfoTest, MembersBeyondTheRecordAreNotRead) {
  OXLRAIDInfo& info = fake_.script().raidInfo;
  info.deviceCount = 40;
  // Fills the whole array with one value, so each device line printed from within it matches the
  // search below.
  for (auto& d : info.devices) d = 7;
  testing::internal::CaptureStdout();
  LogRaidInfo(0);
  std::string console = testing::internal::GetCapturedStdout();
  size_t devices = 0;
  // Stepping one past each match keeps find from returning the same line again.
  for (size_t at = 0; (at = console.find("   Device: 7\n", at)) != std::string::npos; ++at) {
    ++devices;
  }
  EXPECT_EQ(devices, 19u);
  EXPECT_NE(console.find("No of tape devices: 40\n"), std::string::npos);
}

TEST_F(LogRaidInfoTest, FailedQueryIsShownOnTheConsoleOnly) {
  fake_.SetResult("OXLRAIDGetInfo", 167);
  testing::internal::CaptureStdout();
  LogRaidInfo(0);
  // A later message gives the log something to hold; finding it alone there proves the failure
  // text was not logged.
  LogPrint("next");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error Get RAID info\nnext\n");
  EXPECT_EQ(TempWorkingDir::ReadFile(LogFileName()), "next\r\n");
  EXPECT_EQ(fake_.CallsNamed("OXLCloseHandle").size(), 1u);
}

TEST_F(LogRaidInfoTest, NoHandleIsLogged) {
  fake_.SetResult("OXLCreateHandle", 171);
  // A different starting value lets the check below show that the name is overwritten even when no
  // handle can be made.
  std::strcpy(testConfig.serverName, "elsewhere");
  testing::internal::CaptureStdout();
  LogRaidInfo(0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(TempWorkingDir::ReadFile(LogFileName()),
            " Can't Create OXL Handle for Display RAID Info \n\r\n");
  EXPECT_STREQ(testConfig.serverName, " ");
  // Neither a query nor a close may follow a failed create.
  EXPECT_EQ(fake_.Calls(), (std::vector<std::string>{"OXLCreateHandle 8 TEST"}));
}

}  // namespace
