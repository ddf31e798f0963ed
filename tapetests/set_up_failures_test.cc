// The set-up failures the backup, restore and backup-and-verify tests share: which set-up call
// of the tape service fails, what is logged, and that only the handle is closed. One table,
// run over every test that makes the call.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tapetests/backup.h"
#include "tapetests/backup_verify.h"
#include "tapetests/restore.h"
#include "tapetests/tape_fixture_testing.h"

namespace {

using Lines = std::vector<std::string>;

enum TestBit : unsigned {
  kBackup = 1,
  kSerialBackup = 2,
  kVerify = 4,
  kRestore = 8,
  kSerialRestore = 16,
};
constexpr unsigned kWriters = kBackup | kSerialBackup | kVerify;
constexpr unsigned kReaders = kRestore | kSerialRestore;
constexpr unsigned kEvery = kWriters | kReaders;

int32_t RestoreSession9(int32_t* start, int32_t* end) { return RestoreTest(9, start, end); }
int32_t SerialRestoreSession9(int32_t* start, int32_t* end) {
  return SerialRestoreTest(9, start, end);
}

struct TapeTestUnderTest {
  const char* name;
  TestBit bit;
  int32_t (*run)(int32_t* startTime, int32_t* endTime);
};
const TapeTestUnderTest kTests[] = {
    {"BackupTest", kBackup, BackupTest},
    {"SerialBackupTest", kSerialBackup, SerialBackupTest},
    {"BackupVerifyTest", kVerify, BackupVerifyTest},
    {"RestoreTest", kRestore, RestoreSession9},
    {"SerialRestoreTest", kSerialRestore, SerialRestoreSession9},
};

struct SetUpFailure {
  const char* op;
  std::vector<int32_t> results;  // the op's results in turn, the failing one last
  const char* line;              // the last log line
  size_t calls;                  // calls made, the handle's close included; 0: not stated
  bool beforeStart;              // fails before the test's clock starts and any session
  unsigned tests;                // the tests that make the call
};
const SetUpFailure kFailures[] = {
    {"OXLCreateHandle", {171}, "Error Creating OXLHandle, 171,0xab", 1, true, kEvery},
    {"OXLSelectGroup", {152}, "Error Selecting GROUP, Error 152", 3, true, kEvery},
    {"OXLEnumTape", {154}, "OXLEnumTape Error 154", 4, true, kEvery},
    {"OXLConnectToTape", {155}, "OXL ConnecttoTape Error, 155", 5, true, kEvery},
    {"OXLGotoNewSession", {158}, "OXLGototNewSession, Error, 158", 6, true, kWriters},
    {"OXLStartSession", {158}, "OXLStartSession Error 158", 7, true, kWriters},
    {"OXLGotoSession", {156}, "OXLGototSession, Error, 156", 6, true, kReaders},
    {"OXLStartReadSession", {157}, "OXLStartSession Error 157", 7, true, kReaders},
    // The verify portion opens the tape again for reading, after the write session ended.
    {"OXLEnumTape", {0, 154}, "OXLEnumTape Error 154", 0, false, kVerify},
    {"OXLConnectToTape", {0, 155}, "OXL ConnecttoTape Error, 155", 0, false, kVerify},
    {"OXLGotoSession", {156}, "OXLGototSession, Error, 156", 0, false, kVerify},
    {"OXLStartReadSession", {157}, "OXLStartSession Error 157", 0, false, kVerify},
};

class SetUpFailureTest : public tapetest::TapeTest {
 protected:
  void Fresh() {
    fake_.Reset();
    fake_.RecordBlockCalls(false);
    tape_ = tapetest::RecordedTape();
    tape_.Install(fake_);
    testConfig.chunkCount = 10;
    testConfig.streamCount = 1;
    LogInit();
  }
  tapetest::RecordedTape tape_;
};

TEST_F(SetUpFailureTest, FailedSetUpCallClosesTheHandleOnly) {
  for (const TapeTestUnderTest& test : kTests) {
    for (const SetUpFailure& k : kFailures) {
      if ((k.tests & test.bit) == 0) continue;
      const std::string what = std::string(test.name) + ", " + k.op + " failing at call " +
                               std::to_string(k.results.size());
      Fresh();
      fake_.QueueResults(k.op, k.results);
      int32_t start = -5, end = -5;
      EXPECT_EQ(test.run(&start, &end), -1) << what;
      const Lines log = LogLines();
      ASSERT_FALSE(log.empty()) << what;
      EXPECT_EQ(log.back(), k.line) << what;
      const Lines calls = fake_.Calls();
      if (k.calls != 0) {
        EXPECT_EQ(calls.size(), k.calls) << what;
      }
      if (std::string(k.op) != "OXLCreateHandle") {
        ASSERT_FALSE(calls.empty()) << what;
        EXPECT_EQ(calls.back(), "OXLCloseHandle") << what;
      }
      EXPECT_TRUE(fake_.CallsNamed("OXLReleaseGroup").empty()) << what;
      if (k.beforeStart) {
        EXPECT_TRUE(fake_.CallsNamed("OXLEndSession").empty()) << what;
        EXPECT_EQ(start, -5) << what;
        EXPECT_EQ(end, -5) << what;
      }
    }
  }
}

}  // namespace
