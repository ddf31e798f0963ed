// The one-shot setup commands against the scripted fake: the call each makes with the
// settings, and the line each logs on the console and in the log file.
#include "raidadmin/raid_setup_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/console_script_testing.h"
#include "tests/fakes/fake_ostrane.h"
#include "tests/temp_dir.h"
#include "toolbase/log.h"
#include "toolbase/run_config.h"

namespace {

using Calls = std::vector<std::string>;

// Each test sets fields of the global testConfig and a result in the shared fake, then passes a
// command to Run. Run gives back the console text and checks the log file against it, and the
// fake's call list shows the arguments the command sent. Both the settings and the fake outlive a
// test, so SetUp resets them before it starts the log.
class RaidSetupCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    fake_.Reset();
    ResetTestConfig();
    LogInit();
  }

  // Runs `command`; returns what reached the console. The log file must hold the same line.
  std::string Run(void (*command)()) {
    testing::internal::CaptureStdout();
    command();
    std::string out = testing::internal::GetCapturedStdout();
    std::string file = TempWorkingDir::ReadFile(LogFileName());
    // The console text ends in two newlines. Dropping the last and adding "\r\n" gives the file's
    // form: "Error Removing RAID:4\n\n" becomes "Error Removing RAID:4\n\r\n". The whole file is
    // compared, so it may hold one command's line only.
    EXPECT_EQ(file, out.substr(0, out.size() - 1) + "\r\n");
    return out;
  }

  console_testing::ScopedEngineHome home_;
  TempWorkingDir dir_;
  fakes::FakeOstrane& fake_ = fakes::FakeOstrane::Get();
};

TEST_F(RaidSetupCommandsTest, CreateStoresTheNewNumber) {
  testConfig.raidLevel = 1;
  // 9 differs from the scripted 3, so the checks fail if the command leaves the old number in
  // place.
  testConfig.raidDevice = 9;
  fake_.script().nextRaid = 3;
  EXPECT_EQ(Run(CreateRaidCommand), "RAID Device:3 Level:1 created successfully\n\n");
  EXPECT_EQ(testConfig.raidDevice, 3);
  EXPECT_EQ(fake_.Calls(), (Calls{"OstraneCreateRaid 1 0"}));
}

TEST_F(RaidSetupCommandsTest, FailedCreateNamesTheNumberItHad) {
  testConfig.raidLevel = 7;
  testConfig.raidDevice = 9;
  fake_.SetResult("OstraneCreateRaid", 0x0402);
  EXPECT_EQ(Run(CreateRaidCommand), "Error Creating RAID device:9\n\n");
  EXPECT_EQ(testConfig.raidDevice, 9);
  EXPECT_EQ(fake_.Calls(), (Calls{"OstraneCreateRaid 7 0"}));
}

TEST_F(RaidSetupCommandsTest, RemoveAndAssign) {
  struct Case {
    const char* name;
    void (*command)();
    uint16_t result;
    const char* want;
    const char* call;
  } const cases[] = {
      {"remove", RemoveRaidCommand, 0, "RAID Device Removed successfully:4\n\n",
       "OstraneRemoveRaid 4"},
      {"remove refused", RemoveRaidCommand, 0x0203, "Error Removing RAID:4\n\n",
       "OstraneRemoveRaid 4"},
      {"assign", AssignDriveCommand, 0, "Device:2 assigned successfully to RAID:4\n\n",
       "OstraneAssignDevice 4 2 0"},
      {"assign refused", AssignDriveCommand, 0x0303, "Error Assigning device to RAID\n\n",
       "OstraneAssignDevice 4 2 0"},
  };
  for (const Case& c : cases) {
    fake_.Reset();
    LogInit();  // a fresh log file per case
    testConfig.raidDevice = 4;
    testConfig.assignDrive = 2;
    // Both functions get the result because a case's command calls just one of them.
    fake_.SetResult("OstraneRemoveRaid", c.result);
    fake_.SetResult("OstraneAssignDevice", c.result);
    EXPECT_EQ(Run(c.command), c.want) << c.name;
    EXPECT_EQ(fake_.Calls(), (Calls{c.call})) << c.name;
  }
}

}  // namespace
