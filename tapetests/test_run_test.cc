// The test run of morvane with the real tape tests against the scripted fake tape service:
// the shared run scenarios, the option sets of the command line, tape change keys.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raidadmin/log_raid_info.h"
#include "shell/options.h"
#include "shell/run_sequence.h"
#include "tapetests/backup.h"
#include "tapetests/backup_verify.h"
#include "tapetests/restore.h"
#include "tapetests/tape_fixture_testing.h"
#include "tapetests/tape_format.h"
#include "tests/run_scenarios.h"

namespace {

using Lines = std::vector<std::string>;

std::string endOfRun;
void ListScsiDevices() { endOfRun += "scsi "; }
void RaidDeviceManagementMenu() { endOfRun += "menu "; }

const TestActions kActions = {
    FormatTestTape,   BackupTest,  RestoreTest,     SerialBackupTest,         SerialRestoreTest,
    BackupVerifyTest, LogRaidInfo, ListScsiDevices, RaidDeviceManagementMenu, MismatchedBlocks};

const std::string kRule(65, '*');

class TestRunTest : public tapetest::TapeTest {
 protected:
  void SetUp() override {
    TapeTest::SetUp();
    Fresh();
  }
  // A fresh fake, tape, settings and log within one test.
  void Fresh() {
    fake_.Reset();
    ResetTestConfig();
    LogInit();
    keysRead = 0;
    fake_.RecordBlockCalls(false);
    tape_ = tapetest::RecordedTape();
    tape_.Install(fake_);
    OXLRAIDInfo& info = fake_.script().raidInfo;
    info.level = 1;
    info.deviceCount = 2;
    info.devices[0] = 1;
    info.devices[1] = 2;
    info.stripSize = 32;
    endOfRun.clear();
  }
  int32_t Run(std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>("morvane")};
    for (auto& a : args) argv.push_back(a.data());
    ParseOptions(static_cast<int>(argv.size()), argv.data());
    return RunTestSequence(kActions);
  }
  // True when `want` stands in the log in this order (other lines may stand between).
  static ::testing::AssertionResult LogHoldsInOrder(const Lines& want) {
    Lines log = LogLines();
    size_t at = 0;
    for (const auto& w : want) {
      while (at < log.size() && log[at] != w) ++at;
      if (at == log.size()) return ::testing::AssertionFailure() << "missing in order: " << w;
      ++at;
    }
    return ::testing::AssertionSuccess();
  }
  size_t Count(const std::string& prefix) { return LogLinesStarting(prefix).size(); }
  tapetest::RecordedTape tape_;
};

const Lines kRaidInfo = {"RAID successfully received RAID info\n",
                         "No of tape devices: 2\n",
                         "   Device: 1",
                         "   Device: 2",
                         "\n",
                         "RAID Level: 1\n",
                         "RAID Strip Size: 32\n"};

TEST_F(TestRunTest, OptionSetsRunTheirTests) {
  struct {
    std::vector<std::string> args;
    Lines sessions;  // OXLGotoNewSession and OXLGotoSession calls, in order
    size_t backupReports, restoreReports, streamsWritten;
  } kCases[] = {
      {{"-z2", "-n3", "-g0"},
       {"OXLGotoNewSession", "OXLGotoSession 1", "OXLGotoNewSession", "OXLGotoSession 2"},
       2,
       0,
       5},
      {{"-bs2", "-rs2", "-g0"},
       {"OXLGotoNewSession", "OXLGotoNewSession", "OXLGotoSession 1", "OXLGotoSession 2"},
       2,
       2,
       1},
      {{"-b2", "-r2", "-s7", "-g0"},
       {"OXLGotoNewSession", "OXLGotoNewSession", "OXLGotoSession 1", "OXLGotoSession 2"},
       2,
       2,
       1},
      {{"-speed", "-b5", "-r3", "-g0"}, {"OXLGotoNewSession", "OXLGotoSession 1"}, 1, 1, 1},
  };
  for (auto& k : kCases) {
    Fresh();
    EXPECT_EQ(Run(k.args), 0) << k.args[0];
    Lines sessions;
    for (const auto& c : fake_.Calls()) {
      if (c.rfind("OXLGotoNewSession", 0) == 0 || c.rfind("OXLGotoSession", 0) == 0) {
        sessions.push_back(c);
      }
    }
    EXPECT_EQ(sessions, k.sessions) << k.args[0];
    EXPECT_EQ(Count("BACKUP Report :-"), k.backupReports) << k.args[0];
    EXPECT_EQ(Count("RESTORE Report :-"), k.restoreReports) << k.args[0];
    EXPECT_EQ(Count("Data Doesn't match"), 0u) << k.args[0];
    // Two rules in each test's banner and one closing its report.
    EXPECT_EQ(Count(kRule), 3 * (k.backupReports + k.restoreReports)) << k.args[0];
    EXPECT_EQ(tape_.streams.size(), k.streamsWritten) << k.args[0];
    EXPECT_EQ(fake_.BuffersOutstanding(), 0) << k.args[0];
  }
}

TEST_F(TestRunTest, VerifyReportsTheCountOfTheLastStreamVerified) {
  fake_.script().nextStream = 1;
  EXPECT_EQ(Run({"-z1", "-n3", "-g0"}), 0);
  // Streams 0, 1, 2 of 1000, 1010 and 1020 chunks: the report takes 1020.
  EXPECT_TRUE(LogHoldsInOrder({"Needs to verify 3 streams.", "0 stream, ", "1 stream, ",
                               "2 stream, ", "End of Verify Test..", "BACKUP Report :-",
                               "Total Kbytes written : 195840"}));
  EXPECT_EQ(testConfig.chunkCount, 1020);
}

// The scenario's tape changes, scripted. Three streams of 100 chunks make 300 writes. Two
// writers make at most 200 of them, so write 251 is a data block of the third, whose header
// is written: the batch ends with that writer's tape full and the others done. Write 301 is
// then the resumed writer's last block, which fills the second tape. The readers of stream 1
// meet a continuation block at its blocks 20 and 35.
void ScriptThreeTapes(fakes::FakeOxl& fake, tapetest::RecordedTape& tape) {
  std::vector<int32_t> writes(301, 0);
  writes[250] = OXL_E_TAPE_FULL;
  writes[300] = OXL_E_TAPE_FULL;
  fake.QueueResults("OXLRAIDWriteBlockDaemon", writes);
  tape.ContinuationAt(1, 20, false);
  tape.ContinuationAt(1, 35, false);
}

// The shared scenarios over the scripted fake, with what only the fake can show beside them.
class FakeScenarioTest : public TestRunTest,
                         public testing::WithParamInterface<run_scenarios::Scenario> {};

TEST_P(FakeScenarioTest, Runs) {
  const run_scenarios::Scenario& k = GetParam();
  switch (k.fault) {
    case run_scenarios::Fault::kNone:
      break;
    case run_scenarios::Fault::kSpanThreeTapes:
      ScriptThreeTapes(fake_, tape_);
      break;
    case run_scenarios::Fault::kCorruptDataBlock500:
      tape_.Corrupt(0, 500);
      break;
  }
  run_scenarios::RunResult r;
  r.status = Run(k.args);
  r.log = LogLines();
  r.tapeChangeKeys = keysRead;
  run_scenarios::ExpectScenario(k, r);
  EXPECT_EQ(fake_.BuffersOutstanding(), 0);

  if (k.fault == run_scenarios::Fault::kNone) {
    EXPECT_TRUE(LogHoldsInOrder(kRaidInfo));
    EXPECT_EQ(tape_.streams[0].blocks.size(), 1999u);
    EXPECT_EQ(Count("Stream 0 : Test Offset - "), 1u);
    EXPECT_EQ(fake_.CallsNamed("OXLFormatTape"), Lines{"OXLFormatTape 0"});
  }
  if (k.fault == run_scenarios::Fault::kSpanThreeTapes) {
    ASSERT_EQ(tape_.streams.size(), 3u);
    for (const auto& [s, stream] : tape_.streams) EXPECT_EQ(stream.blocks.size(), 99u) << s;
    // The first tape is formatted by -f, each new tape of the set by the tape change.
    ASSERT_EQ(fake_.FormatParams().size(), 3u);
    for (size_t i = 1; i < 3; ++i) {
      EXPECT_STREQ(fake_.FormatParams()[i].tapeName, "MORVANE-INVALID TAPE") << i;
      EXPECT_EQ(fake_.FormatParams()[i].sessionNo, 1) << i;
    }
    EXPECT_EQ(Count("Stream 1 : Test Offset - "), 1u);  // resumed, not read again
  }
}

INSTANTIATE_TEST_SUITE_P(Fake, FakeScenarioTest, testing::ValuesIn(run_scenarios::Scenarios()),
                         run_scenarios::ScenarioName);

TEST_F(TestRunTest, TapeChangeKeysComeFromStandardInput) {
  ChildRun run = RunInChild("abcd", [] {
    SetSpanConsole(nullptr);
    fakes::FakeOxl& fake = fakes::FakeOxl::Get();
    tapetest::RecordedTape tape;
    tape.Install(fake);
    fake.RecordBlockCalls(false);
    ScriptThreeTapes(fake, tape);
    std::vector<std::string> args = {"morvane", "-b1", "-r1", "-n3", "-c100", "-g0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    ParseOptions(static_cast<int>(argv.size()), argv.data());
    int32_t status = RunTestSequence(kActions);
    std::printf("[status %d]", status);
    fake.SetBlockSink(nullptr);
    fake.SetBlockSource(nullptr);
    return status;
  });
  EXPECT_EQ(run.status, 0);
  size_t prompts = 0;
  for (size_t at = 0; (at = run.out.find("Press any key to continue..", at)) != std::string::npos;
       ++at) {
    ++prompts;
  }
  EXPECT_EQ(prompts, 4u);
  EXPECT_NE(run.out.find("[status 0]"), std::string::npos);
  // The child wrote this directory's first log file.
  std::string log = TempWorkingDir::ReadFile("morvane00.log");
  EXPECT_NE(log.find("Continuation Block FOUND..\r\n"), std::string::npos);
  EXPECT_EQ(log.find("Data Doesn't match"), std::string::npos);
}

TEST_F(TestRunTest, EndOfRunQueriesAndMenuComeLast) {
  EXPECT_EQ(Run({"-b1", "-yc", "-v", "-g0"}), 0);
  EXPECT_EQ(endOfRun, "scsi menu ");
}

// A backup whose session end the service refused is a failed backup for the run: the error
// line in place of the report, and a nonzero exit status. Only the first end is the written
// session's (the verify test ends its read session after it).
TEST_F(TestRunTest, RefusedSessionEndIsABackupErrorWithoutReport) {
  struct {
    std::vector<std::string> args;
    int32_t endResult;
    int32_t want;
  } kCases[] = {
      {{"-b1", "-n2", "-c10", "-g0"}, OXL_E_IO, 1}, {{"-bs1", "-n2", "-c10", "-g0"}, OXL_E_IO, 1},
      {{"-z1", "-n2", "-c10", "-g0"}, OXL_E_IO, 1}, {{"-b1", "-n2", "-c10", "-g0"}, 0, 0},
      {{"-bs1", "-n2", "-c10", "-g0"}, 0, 0},       {{"-z1", "-n2", "-c10", "-g0"}, 0, 0},
  };
  for (auto& k : kCases) {
    const std::string name = k.args[0] + " end " + std::to_string(k.endResult);
    Fresh();
    fake_.QueueResults("OXLEndSession", {k.endResult});
    EXPECT_EQ(Run(k.args), k.want) << name;
    const bool failed = k.endResult != 0;
    EXPECT_EQ(Count("OXLEndSession Error 169"), failed ? 1u : 0u) << name;
    EXPECT_EQ(Count("********************BACKUP ERROR*************************"), failed ? 1u : 0u)
        << name;
    EXPECT_EQ(Count("BACKUP Report :-"), failed ? 0u : 1u) << name;
    EXPECT_EQ(Count("Total Kbytes written"), failed ? 0u : 1u) << name;
  }
}

}  // namespace
