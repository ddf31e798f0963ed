/*
 * Runs the device list, the version lines and the debug level prompt against a scripted fake of
 * the tape service, and compares the exact console text and the calls the fake recorded. Fixture
 * tests begin with a reset fake, start settings and a log that has claimed no file, inside a
 * temporary directory where LogPrint can create one. Output is mostly captured in this process.
 * The prompt reads standard input, so its input tests run in a child, which prints its own fake's
 * calls after the prompt text.
 */
#include "toolbase/device_queries.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/console.h"
#include "tests/fakes/fake_oxl.h"
#include "tests/run_in_child.h"
#include "tests/temp_dir.h"
#include "toolbase/log.h"
#include "toolbase/run_config.h"

namespace {

// Spelled out here rather than produced by the table functions, so that a change of layout fails
// the tests.
const char kHeader[] =
    "DeviceNo   Board  Bus  ScsiID  LUN  DeviceType  InquiryData\n"
    "-----------------------------------------------------------\n";
const char kRule[] = "-----------------------------------------------------------\n";

ServiceDeviceRecord Device(uint32_t cls, uint16_t board, uint8_t bus, uint8_t target, uint8_t lun,
                           const char* inquiry) {
  ServiceDeviceRecord d;
  std::memset(&d, 0, sizeof d);
  d.deviceClass = cls;
  d.board = board;
  d.bus = bus;
  d.scsiId = target;
  d.lun = lun;
  // Cut to the field's width: a 34-character text keeps its first 32 characters and has no NUL,
  // while a shorter one is ended by the zeroed bytes.
  std::memcpy(d.inquiry, inquiry, std::min(std::strlen(inquiry), sizeof d.inquiry));
  return d;
}

class DeviceQueriesTest : public testing::Test {
 protected:
  void SetUp() override {
    fakes::FakeOxl::Get().Reset();
    ResetTestConfig();
    LogInit();
  }
  // A reference to one fake shared by the tests in this process, which is why SetUp resets it.
  fakes::FakeOxl& fake_ = fakes::FakeOxl::Get();
  // Built with the fixture object, before SetUp and the test body run, so no log line can land in
  // the caller's directory.
  TempWorkingDir dir_;
};

TEST(DeviceTypeName, NamesByTheLow16Bits) {
  struct {
    uint32_t cls;
    // 0x10002 masks to 2 and 0x10000 to 0. 258 is 0x102, so a mask of only 8 bits would wrongly
    // name it "(HDD)".
    const char* want;
  } kCases[] = {{2, "(HDD)"},           {5, "(TAPE)"}, {17, "(CHANGER)"}, {258, "(CDROM)"},
                {0x10002, "(HDD)"},     {1, ""},       {0, ""},           {0x10000, ""},
                {0xFFFF0005, "(TAPE)"}, {3, ""}};
  for (const auto& c : kCases) EXPECT_STREQ(DeviceTypeName(c.cls), c.want) << c.cls;
}

TEST_F(DeviceQueriesTest, ListsRowsInFixedColumns) {
  fake_.script().deviceCount = 4;
  fake_.script().devices = {
      Device(5, 0, 0, 3, 0, "TAPEMAKR LTX-9 0101"), Device(0x10002, 1, 2, 4, 1, "DISK"),
      Device(7, 0, 0, 5, 0, ""),
      Device(17, 0, 0, 6, 0, "0123456789012345678901234567890123"),  // fills all 32 bytes
  };
  testing::internal::CaptureStdout();
  EXPECT_EQ(ListServiceDevices(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  // Class 65538 is wider than its two-character column and pushes the rest of its row right. Class
  // 7 has no name, so only padding stands there.
  EXPECT_EQ(out, std::string(kHeader) +
                     "0          0      0    3       0    5 (TAPE)    TAPEMAKR LTX-9 0101\n"
                     "1          1      2    4       1    65538(HDD)     DISK\n"
                     "2          0      0    5       0    7           \n"
                     "3          0      0    6       0    17(CHANGER) "
                     "01234567890123456789012345678901\n" +
                     kRule);
  // One query per device in index order, none past the count, and the close comes last.
  EXPECT_EQ(fake_.Calls(), (std::vector<std::string>{
                               "OXLCreateHandle 8 TEST", "OXLGetDeviceCount 65535",
                               "OXLGetDeviceInfo 0", "OXLGetDeviceInfo 1", "OXLGetDeviceInfo 2",
                               "OXLGetDeviceInfo 3", "OXLCloseHandle"}));
}

TEST_F(DeviceQueriesTest, FailuresShortenTheTable) {
  struct {
    const char* name;
    const char* failingOp;
    std::vector<int32_t> results;
    std::string want;
  } kCases[] = {
      {"count fails", "OXLGetDeviceCount", {160}, std::string(kHeader) + kRule},
      {"second device fails",
       "OXLGetDeviceInfo",
       {0, 166},
       std::string(kHeader) + "0          0      0    3       0    5 (TAPE)    T\n" + kRule},
  };
  for (const auto& c : kCases) {
    // Needed for each case, because the check below expects exactly one close and must not count
    // the previous case's.
    fake_.Reset();
    fake_.script().deviceCount = 2;
    fake_.script().devices = {Device(5, 0, 0, 3, 0, "T"), Device(5, 0, 0, 4, 0, "U")};
    fake_.QueueResults(c.failingOp, c.results);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ListServiceDevices(), 0) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want) << c.name;
    EXPECT_EQ(fake_.CallsNamed("OXLCloseHandle").size(), 1u) << c.name;
  }
}

TEST_F(DeviceQueriesTest, HandleFailureIsLoggedInDecimalAndHex) {
  // 171 is 10 * 16 + 11, hence 0xab in the expected line.
  fake_.SetResult("OXLCreateHandle", 171);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ListServiceDevices(), -1);
  EXPECT_EQ(ShowVersionInfo(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error Creating OXLHandle, 171,0xab\nError Creating OXLHandle, 171,0xab\n");
  // No handle was opened, so none may be closed.
  EXPECT_TRUE(fake_.CallsNamed("OXLCloseHandle").empty());
}

TEST_F(DeviceQueriesTest, VersionLinesFollowTheRecord) {
  ServiceVersionRecord& v = fake_.script().version;
  std::strcpy(v.libraryName, "Tape Service");
  std::memcpy(v.oemText, "OEMTEXT123", 10);  // fills its field: no NUL of its own
  v.majorVersion = 1;
  v.minorVersion = 2;
  v.revision = 3;
  std::strcpy(v.revisionDate, "Dec 16 2026");
  std::strcpy(v.revisionTime, "20:25:00");
  std::strcpy(v.description, "virtual tape RAID");
  testing::internal::CaptureStdout();
  EXPECT_EQ(ShowVersionInfo(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  // The label takes 17 characters and the time stamp 24. The stamp is lifted from the output
  // because the time of the run cannot be known beforehand.
  std::string stamp = out.substr(17, 24);
  EXPECT_EQ(out, "Test Time      : " + stamp +
                     "\n"
                     "OXL Version    : Tape Service Ver 1.2 Rev 3\n"
                     "OEM            : OEMTEXT123\n"
                     "Revision Date  : Dec 16 2026\n"
                     "Revision Time  : 20:25:00\n"
                     "Description    : virtual tape RAID\n"
                     "\n");
  // The handle is released before the lines are written.
  EXPECT_EQ(fake_.Calls(), (std::vector<std::string>{"OXLCreateHandle 8 TEST", "OXLGetVersion",
                                                     "OXLCloseHandle"}));
  EXPECT_EQ(TempWorkingDir::ReadFile(LogFileName()).substr(0, 17), "Test Time      : ");
}

TEST_F(DeviceQueriesTest, FailedVersionQueryShowsEmptyTextsAndZeros) {
  fake_.SetResult("OXLGetVersion", 150);
  testing::internal::CaptureStdout();
  ShowVersionInfo();
  std::string out = testing::internal::GetCapturedStdout();
  // Two spaces stand before "Ver" because the library name between them is empty.
  EXPECT_NE(out.find("OXL Version    :  Ver 0.0 Rev 0\nOEM            : \n"), std::string::npos)
      << out;
}

// Runs AskDebugLevel in a child whose standard input is `input`; its output is what it
// printed, followed by the fake's calls, one a line.
ChildRun AskDebugLevelWithInput(const std::string& input) {
  return RunInChild(input, [] {
    // A status of its own tells an exit at end of input from the 0 returned after a normal finish.
    platform::SetEndOfInputExitStatus(42);
    AskDebugLevel();
    for (const auto& c : fakes::FakeOxl::Get().Calls()) printf("[%s]\n", c.c_str());
    return 0;
  });
}

TEST_F(DeviceQueriesTest, DebugLevelIsAskedUntilItIsZeroToTen) {
  // One value above the range, one below, one that is no number, then a good one: three refusals,
  // and only 4 reaches the service.
  ChildRun run = AskDebugLevelWithInput("11\n-1\nabc\n4\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "Debug Level: Invalid Debug Level.\n"
            "Debug Level: Invalid Debug Level.\n"
            "Debug Level: Invalid Debug Level.\n"
            "Debug Level: [OXLCreateHandle 8 TEST]\n"
            "[OXLSetDebugLevel 4 0]\n"
            "[OXLCloseHandle]\n");
}

TEST_F(DeviceQueriesTest, DebugLevelPromptEndsWhenInputEnds) {
  ChildRun run = AskDebugLevelWithInput("11\n");
  EXPECT_EQ(run.status, 42);
  // No bracketed calls follow the second prompt: the child ended inside AskDebugLevel, before the
  // loop that prints them.
  EXPECT_EQ(run.out, "Debug Level: Invalid Debug Level.\nDebug Level: ");
}

TEST_F(DeviceQueriesTest, DebugLevelHandleHasAnEmptyServerName) {
  AskDebugLevelWithInput("0\n");  // the child's fake is its own; check the record here
  // The failure makes AskDebugLevel return before it reads standard input, so it can run in this
  // process, where the fake's record of the parameters can be inspected.
  fake_.SetResult("OXLCreateHandle", 171);
  testing::internal::CaptureStdout();
  AskDebugLevel();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error Creating OXLHandle, 171,0xab\n");
  // Stops the test here if nothing was recorded, as the next line takes element 0.
  ASSERT_EQ(fake_.HandleParams().size(), 1u);
  OXLHandleParams p = fake_.HandleParams()[0];
  EXPECT_EQ(p.openMode, 8u);
  EXPECT_EQ(p.serverName[0], '\0');
  EXPECT_STREQ(p.clientName, "TEST");
  EXPECT_EQ(p.connectionKind, 1u);
}

}  // namespace
