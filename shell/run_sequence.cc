// The test run and its reports.
#include "shell/run_sequence.h"

#include <chrono>
#include <cstdio>

#include "platform/console.h"
#include "toolbase/device_queries.h"
#include "toolbase/log.h"
#include "toolbase/run_config.h"
#include "toolbase/run_summary.h"

namespace {

const char kReportRule[] = "*****************************************************************";
const char kBackupError[] = "********************BACKUP ERROR*************************";
const char kRestoreError[] = "********************RESTORE ERROR*************************";

using BackupFn = int32_t (*)(int32_t* startTime, int32_t* endTime);
using RestoreFn = int32_t (*)(int32_t session, int32_t* startTime, int32_t* endTime);

// Returned in 64 bits, so products that start from it do not overflow in 32 bits.
int64_t ChunkCount() { return testConfig.chunkCount; }

// Kilobytes of the last test: every chunk is 64 KB. Computed in 64 bits, so the largest
// settings (256 streams of 65,536 chunks) are shown as they are.
int64_t ReportKilobytes() { return int64_t{testConfig.streamCount} * ChunkCount() * 64; }

// Megabytes per minute: kilobytes * 60 / 1024 / seconds, in this order of integer steps.
void LogThroughput(int64_t seconds) {
  // 3840 is 64 KB per chunk times 60 seconds. With 2 streams of 1000 chunks the product is
  // 7,680,000 and the quotient 7500, which over 100 seconds is logged as 75.000. The division by
  // 1024 drops its fraction; only the last division is done in floating point.
  const int64_t product = int64_t{testConfig.streamCount} * ChunkCount() * 3840;
  const int64_t quotient = product / 1024;
  // Zero or a negative time counts as one second, so the division below is always defined.
  const int64_t divisor = seconds < 1 ? 1 : seconds;
  LogPrint("Throughput           : %3.3f Mbytes/Minute",
           static_cast<double>(quotient) / static_cast<double>(divisor));
}

// Step 1: the streams to restore, typed in or 0 to streamCount - 1.
void SetRestoreStreams() {
  TestConfig& c = testConfig;
  if (!c.askRestoreStreams) {
    // Stops at the end of streamList even when streamCount is larger; entries from streamCount on
    // keep their old values.
    for (int i = 0; i < c.streamCount && i < kMaxStreamList; ++i) {
      c.streamList[i] = static_cast<uint16_t>(i);
    }
    return;
  }
  platform::EndOfInputPrompt streams("No Of streams to be restored");
  // The number is read straight into the configuration, so the check looks at the stored value:
  // 300 is refused against a limit of 256 and the question is asked again. At the end of input the
  // count is set to the limit first, so that a further read that leaves it alone passes the check
  // and the loop ends.
  for (;;) {
    std::printf("No Of streams to be restored : ");
    platform::ReadResult read = platform::ReadU16(&c.streamCount);
    if (c.streamCount <= kMaxStreamList) break;
    std::printf("No Of streams to be restored must be 0 to %d\n", kMaxStreamList);
    if (read == platform::ReadResult::kEndOfInput) c.streamCount = kMaxStreamList;
  }
  for (int i = 0; i < c.streamCount; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Stream %d", i);
    platform::EndOfInputPrompt stream(name);
    std::printf("Stream %d : ", i);
    platform::ReadU16(&c.streamList[i]);
  }
}

void BlockPreamble() {
  // The group number is not changed here, so without one the name is asked again in each block
  // that runs, and the new answer replaces the former one.
  if (testConfig.groupNumber == kNoGroupNumber) {
    platform::EndOfInputPrompt group("Group Name ?");
    std::printf("Group Name ? : ");
    platform::ReadWord(testConfig.groupName, sizeof testConfig.groupName);
  }
  LogPrint("No. Chunks used for test  : %d", testConfig.chunkCount);
}

// What a test's summary takes from before it ran.
struct SummaryStart {
  // The clock and the tape change count are taken when the object is created, so it must be
  // created just before the test. The mismatch count comes from the actions and has to be filled
  // in by the caller.
  std::chrono::steady_clock::time_point time = std::chrono::steady_clock::now();
  uint32_t mismatches = 0;
  uint32_t tapeChanges = TapeChanges();
};

// Mismatches and tape changes are growing counters, so the summary holds their difference from
// `start`. The service errors are taken as they stand, which is why the callers forget the old
// ones before each test.
void Summarize(const char* kind, int64_t session, int32_t result, const SummaryStart& start,
               const TestActions& actions) {
  TestSummary t;
  t.kind = kind;
  t.group = testConfig.groupName;
  t.session = session;
  t.streams = testConfig.streamCount;
  t.chunks = ChunkCount();
  t.passed = result == 0;
  t.bytes = ReportKilobytes() * 1024;
  // Measured on the steady clock with fractions, apart from the whole calendar seconds that the
  // test itself returns for the reports.
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start.time).count();
  t.mismatches = actions.mismatchedBlocks() - start.mismatches;
  t.errors = ServiceErrors();
  t.tapeChanges = TapeChanges() - start.tapeChanges;
  AppendTestSummary(t);
}

// Runs `count` backups of one kind; false when one failed.
bool RunBackups(int32_t count, BackupFn test, const char* kind, const TestActions& actions) {
  bool passed = true;
  for (int32_t i = 0; i < count; ++i) {
    int32_t startTime = 0, endTime = 0;
    SummaryStart start;
    ForgetServiceErrors();
    start.mismatches = actions.mismatchedBlocks();
    int32_t result = test(&startTime, &endTime);
    // Only the first backup of a block moves the start of the restores, and it does so even when
    // it failed. If it opens session 2, two restores then read sessions 2 and 3. With a count of 0
    // the configured start stays.
    if (i == 0) testConfig.restoreStartSession = testConfig.sessionNumber;
    if (result != 0) {
      LogPrint("%s", kBackupError);
      passed = false;
    } else {
      LogBackupReport(int64_t{endTime} - startTime, actions.logRaidInfo);
    }
    // Failed tests get a summary too, although their report is left out.
    Summarize(kind, testConfig.sessionNumber, result, start, actions);
  }
  return passed;
}

// Restores sessions restoreStartSession onwards, `count` of them; false when one failed.
bool RunRestores(int32_t count, RestoreFn test, const char* kind, const TestActions& actions) {
  bool passed = true;
  // Sessions are counted in 64 bits, so `first + count` cannot overflow near the largest 32-bit
  // session number.
  const int64_t first = testConfig.restoreStartSession;
  for (int64_t session = first; session < first + count; ++session) {
    int32_t startTime = 0, endTime = 0;
    SummaryStart start;
    ForgetServiceErrors();
    start.mismatches = actions.mismatchedBlocks();
    int32_t result = test(static_cast<int32_t>(session), &startTime, &endTime);
    if (result != 0) {
      LogPrint("%s", kRestoreError);
      passed = false;
    } else {
      LogRestoreReport(int64_t{endTime} - startTime);
    }
    Summarize(kind, session, result, start, actions);
  }
  return passed;
}

}  // namespace

void LogBackupReport(int64_t seconds, void (*logRaidInfo)(uint16_t raidDevice)) {
  LogPrint("BACKUP Report :-");
  LogPrint("Total Kbytes written : %lld", static_cast<long long>(ReportKilobytes()));
  LogPrint("Total Time Taken     : %ld Secs", static_cast<long>(seconds));
  LogThroughput(seconds);
  logRaidInfo(0);
  LogPrint("%s", kReportRule);
}

void LogRestoreReport(int64_t seconds) {
  LogPrint("RESTORE Report :-");
  LogPrint("Total Kbytes written : %lld", static_cast<long long>(ReportKilobytes()));
  LogPrint("Total Time Taken for : %ld Secs", static_cast<long>(seconds));
  LogThroughput(seconds);
  LogPrint("%s", kReportRule);
}

int32_t RunTestSequence(const TestActions& actions) {
  const TestConfig& c = testConfig;
  // The counter covers the whole process; this baseline keeps mismatches from before the run out
  // of the status.
  const uint32_t mismatchesBefore = actions.mismatchedBlocks();
  SetRestoreStreams();
  ShowVersionInfo();
  if (c.listDevices) ListServiceDevices();
  // A failed format also skips the queries and the menu at the end, not just the tests.
  if (c.formatFirst && actions.formatTestTape() != 0) return -1;

  bool passed = true;
  if (c.backupCount != 0 || c.restoreCount != 0) {
    BlockPreamble();
    // `&=` does not short-circuit, so the restores run even after a failed backup. Backups must
    // come first because they set restoreStartSession.
    passed &= RunBackups(c.backupCount, actions.backupTest, "backup", actions);
    passed &= RunRestores(c.restoreCount, actions.restoreTest, "restore", actions);
  }
  // Serial backups move restoreStartSession again. A block with serial restores only starts from
  // the value that the block above left.
  if (c.serialBackupCount != 0 || c.serialRestoreCount != 0) {
    BlockPreamble();
    passed &= RunBackups(c.serialBackupCount, actions.serialBackupTest, "serial-backup", actions);
    passed &=
        RunRestores(c.serialRestoreCount, actions.serialRestoreTest, "serial-restore", actions);
  }
  if (c.verifyBackupCount != 0) {
    BlockPreamble();
    passed &= RunBackups(c.verifyBackupCount, actions.backupVerifyTest, "verify-backup", actions);
  }

  if (c.askDebugLevel) AskDebugLevel();
  if (c.listScsi) actions.listScsiDevices();
  if (c.manageDevices) actions.raidDeviceManagementMenu();
  const bool mismatched = actions.mismatchedBlocks() != mismatchesBefore;
  // Parsed as `(passed && !mismatched) ? 0 : 1`, so a mismatch alone gives 1 even when each test
  // returned 0.
  return passed && !mismatched ? 0 : 1;
}
