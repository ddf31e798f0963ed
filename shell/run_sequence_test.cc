/*
 * Runs the test sequence against doubles that record their calls in one trace string, then
 * compares the trace, the log file, the console text and the returned status with fixed
 * expectations. The doubles, their result queues and testConfig are globals, so the fixture resets
 * them before each test, and tests that loop over cases have to reset what they reuse. Options are
 * parsed after the reset and before the run, since the sequence reads its settings from
 * testConfig. Tests that answer prompts run the sequence in a child with prepared input.
 */
#include "shell/run_sequence.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/options.h"
#include "tests/fakes/fake_oxl.h"
#include "tests/run_in_child.h"
#include "tests/temp_dir.h"
#include "toolbase/log.h"
#include "toolbase/run_config.h"

namespace {

using Lines = std::vector<std::string>;

// Has to equal the closing rule of the reports character for character, since whole log lines are
// compared.
const std::string kRule(65, '*');

// Test doubles of the actions: each adds its name to `trace`, takes its result from its
// queue (0 when empty), and a backup opens the next session.
std::string trace;
// One queue serves plain, serial and verify backups alike, and the other both kinds of restore, so
// results are used up in the order in which the tests run.
std::deque<int32_t> backupResults, restoreResults;
int32_t formatResult = 0;
int32_t testSeconds = 100;
uint32_t mismatches = 0;

int32_t Next(std::deque<int32_t>& q) {
  if (q.empty()) return 0;
  int32_t r = q.front();
  q.pop_front();
  return r;
}
// The start is fixed, so the reported duration is exactly testSeconds.
void Times(int32_t* start, int32_t* end) {
  *start = 1000;
  *end = 1000 + testSeconds;
}
// Prints a marker besides the trace entry, so that a test can find the place of the format within
// the console output.
int32_t Format() {
  trace += "format ";
  std::printf("[format]\n");
  return formatResult;
}
// The group name is recorded as it stands at the call, which shows which answer was in force. The
// session number goes up even when the queued result is a failure, and the sequence takes its
// restore start from that number.
int32_t Backup(const char* name, int32_t* start, int32_t* end) {
  trace += std::string(name) + "[" + testConfig.groupName + "] ";
  ++testConfig.sessionNumber;
  Times(start, end);
  return Next(backupResults);
}
int32_t Restore(const char* name, int32_t session, int32_t* start, int32_t* end) {
  trace += std::string(name) + "(" + std::to_string(session) + ") ";
  Times(start, end);
  return Next(restoreResults);
}
int32_t BackupDouble(int32_t* s, int32_t* e) { return Backup("backup", s, e); }
int32_t SerialBackupDouble(int32_t* s, int32_t* e) { return Backup("sbackup", s, e); }
int32_t VerifyDouble(int32_t* s, int32_t* e) { return Backup("verify", s, e); }
int32_t RestoreDouble(int32_t n, int32_t* s, int32_t* e) { return Restore("restore", n, s, e); }
int32_t SerialRestoreDouble(int32_t n, int32_t* s, int32_t* e) {
  return Restore("srestore", n, s, e);
}
// Writes to the log as well as the trace, so that the place of the RAID line within the backup
// report can be checked.
void RaidInfo(uint16_t raid) {
  trace += "raid(" + std::to_string(raid) + ") ";
  LogPrint("raid info %d", raid);
}
void Scsi() { trace += "scsi "; }
void Menu() { trace += "menu "; }
uint32_t Mismatches() { return mismatches; }

// Filled by position, so the order must follow the members of TestActions. The three backup
// entries share one signature, as do the two restore entries, so swapping them would still
// compile.
const TestActions kActions = {
    Format,   BackupDouble, RestoreDouble, SerialBackupDouble, SerialRestoreDouble, VerifyDouble,
    RaidInfo, Scsi,         Menu,          Mismatches};

class TestSequenceTest : public testing::Test {
 protected:
  // Some tests also call this by hand between cases, so whatever a case can change and a later one
  // relies on belongs here.
  void SetUp() override {
    fakes::FakeOxl::Get().Reset();
    ResetTestConfig();
    LogInit();
    trace.clear();
    backupResults.clear();
    restoreResults.clear();
    formatResult = 0;
    testSeconds = 100;
    mismatches = 0;
  }
  // Parses `args` as morvane's options (the program name is added).
  static void Options(std::vector<std::string> args) {
    // `args` is taken by value because argv needs writable characters; the pointers stay valid
    // until this function returns.
    std::vector<char*> argv{const_cast<char*>("morvane")};
    for (auto& a : args) argv.push_back(a.data());
    ParseOptions(static_cast<int>(argv.size()), argv.data());
  }
  int32_t Run() {
    testing::internal::CaptureStdout();
    int32_t status = RunTestSequence(kActions);
    console_ = testing::internal::GetCapturedStdout();
    return status;
  }
  static int LogLinesCount(const std::string& line) {
    int n = 0;
    // The comparison yields 0 or 1, so the sum counts the lines that match exactly.
    for (const auto& l : LogLines()) n += l == line;
    return n;
  }
  static Lines LogLines() {
    std::string text = TempWorkingDir::ReadFile(LogFileName());
    Lines lines;
    size_t start = 0;
    // Cuts at CR LF and steps over both characters. Empty lines are kept, and text after the last
    // line end is dropped: "a\r\n\r\nb" gives "a" and an empty line.
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }
  // Log lines after the version lines (which end with an empty line).
  static Lines TestLines() {
    Lines all = LogLines();
    size_t i = 0;
    while (i < all.size() && !all[i].empty()) ++i;
    // The `min` covers a log without an empty line: the result is then empty instead of starting
    // past the end.
    return Lines(all.begin() + static_cast<long>(std::min(i + 1, all.size())), all.end());
  }
  TempWorkingDir dir_;
  std::string console_;
};

// The options are given in a different order from the phases, so the trace shows that the sequence
// decides the order. The first backup opens session 2 and the serial one session 3, hence
// restore(2) and srestore(3). The chunk line appears three times because three blocks run.
TEST_F(TestSequenceTest, PhasesRunInTheirFixedOrder) {
  Options({"-u0", "-z1", "-rs1", "-bs1", "-r1", "-b1", "-yc", "-v", "-f", "-g0"});
  testConfig.askDebugLevel = false;  // its prompt is a test of its own
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(trace,
            "format backup[RGROUP0] raid(0) restore(2) sbackup[RGROUP0] raid(0) srestore(3) "
            "verify[RGROUP0] raid(0) scsi menu ");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(LogLines()[0].rfind("Test Time      : ", 0), 0u);
  EXPECT_EQ(LogLinesCount("No. Chunks used for test  : 1000"), 3);
}

TEST_F(TestSequenceTest, ReportsShowAmountsTimeAndThroughput) {
  testConfig.streamCount = 2;
  testConfig.backupCount = 1;
  testConfig.restoreCount = 1;
  // Any number other than kNoGroupNumber does; it keeps the run from asking for a group name.
  testConfig.groupNumber = 0;
  EXPECT_EQ(Run(), 0);
  // 2 streams of 1000 chunks of 64 KB are 128,000 KB. The full list is compared, so a line too
  // many or out of order fails as well.
  EXPECT_EQ(TestLines(), (Lines{"No. Chunks used for test  : 1000", "BACKUP Report :-",
                                "Total Kbytes written : 128000", "Total Time Taken     : 100 Secs",
                                "Throughput           : 75.000 Mbytes/Minute", "raid info 0", kRule,
                                "RESTORE Report :-", "Total Kbytes written : 128000",
                                "Total Time Taken for : 100 Secs",
                                "Throughput           : 75.000 Mbytes/Minute", kRule}));
}

// Calls the report directly. The case of 3 streams over 7 seconds gives 11,520,000 / 1024 = 11,250
// and then 1607.143. For 256 streams of 65,536 chunks the product with 3840 is 64,424,509,440,
// which needs more than 32 bits.
TEST_F(TestSequenceTest, ThroughputFigures) {
  struct {
    uint16_t streams;
    int32_t chunks;
    int32_t seconds;
    std::string kbytes, time, throughput;
  } kCases[] = {
      {2, 1000, 100, "128000", "100", "75.000"},
      {1, 2000, 0, "128000", "0", "7500.000"},  // no whole second: taken as one
      {3, 1000, 7, "192000", "7", "1607.143"},
      {256, 65536, 1, "1073741824", "1", "62914560.000"},
      {0, 1000, 5, "0", "5", "0.000"},
  };
  for (const auto& k : kCases) {
    // The comparison below expects the lines of this case alone, so the log is started anew for
    // each one.
    LogInit();
    testing::internal::CaptureStdout();
    testConfig.streamCount = k.streams;
    testConfig.chunkCount = k.chunks;
    LogRestoreReport(k.seconds);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(LogLines(),
              (Lines{"RESTORE Report :-", "Total Kbytes written : " + k.kbytes,
                     "Total Time Taken for : " + k.time + " Secs",
                     "Throughput           : " + k.throughput + " Mbytes/Minute", kRule}))
        << k.streams << " x " << k.chunks;
  }
}

// Without a backup the restores start at the session given by -s7. With one, the session that the
// first backup opened replaces it, so -b2 -r2 restores 2 and 3.
TEST_F(TestSequenceTest, RestoresStartWhereTheFirstBackupOfTheBlockWent) {
  struct {
    std::vector<std::string> args;
    std::deque<int32_t> backups;
    std::string trace;
    int32_t status;
  } kCases[] = {
      {{"-r2", "-s7", "-g0"}, {}, "restore(7) restore(8) ", 0},
      {{"-b2", "-r2", "-s7", "-g0"},
       {},
       "backup[RGROUP0] raid(0) backup[RGROUP0] raid(0) restore(2) restore(3) ",
       0},
      // A failed first backup still moves the start; its report is not written.
      {{"-b2", "-r1", "-s7", "-g0"},
       {5, 0},
       "backup[RGROUP0] backup[RGROUP0] raid(0) restore(2) ",
       1},
      {{"-speed", "-b5", "-r3", "-g0"}, {}, "backup[RGROUP0] raid(0) restore(2) ", 0},
      {{"-bs2", "-rs2", "-g0"},
       {},
       "sbackup[RGROUP0] raid(0) sbackup[RGROUP0] raid(0) srestore(2) srestore(3) ",
       0},
      {{"-z2", "-n3", "-g0"}, {}, "verify[RGROUP0] raid(0) verify[RGROUP0] raid(0) ", 0},
  };
  for (auto& k : kCases) {
    // The test framework calls SetUp once per test, not per case. It must come before the queue is
    // filled, because it clears the queue, and before the options are parsed.
    SetUp();
    backupResults = k.backups;
    Options(k.args);
    EXPECT_EQ(Run(), k.status) << k.args[0];
    EXPECT_EQ(trace, k.trace) << k.args[0];
  }
}

TEST_F(TestSequenceTest, FailuresAreLoggedAndTheRunGoesOn) {
  Options({"-b2", "-r2", "-g1"});
  backupResults = {-1, 0};
  restoreResults = {163, 0};
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(trace, "backup[RGROUP1] backup[RGROUP1] raid(0) restore(2) restore(3) ");
  Lines lines = TestLines();
  EXPECT_EQ(lines[1], "********************BACKUP ERROR*************************");
  EXPECT_EQ(lines[2], "BACKUP Report :-");
  EXPECT_EQ(lines[8], "********************RESTORE ERROR*************************");
  EXPECT_EQ(lines[9], "RESTORE Report :-");
}

TEST_F(TestSequenceTest, MismatchedBlocksMakeTheStatusOne) {
  Options({"-b1", "-r1", "-g0"});
  restoreResults = {0};
  // A copy of the doubles in which only the restore differs: it raises the mismatch counter and
  // still returns success. The status of 1 can then come from the counter alone. The lambda
  // captures nothing, so it converts to the plain function pointer.
  static const TestActions kMismatching = [] {
    TestActions a = kActions;
    a.restoreTest = [](int32_t session, int32_t* s, int32_t* e) {
      ++mismatches;
      return RestoreDouble(session, s, e);
    };
    return a;
  }();
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunTestSequence(kMismatching), 1);
  testing::internal::GetCapturedStdout();
  // Mismatches from before the run do not count.
  SetUp();
  // Set after SetUp, which would zero it. The counter is 5 both before and after the run, so the
  // status stays 0.
  mismatches = 5;
  Options({"-b1", "-r1", "-g0"});
  EXPECT_EQ(Run(), 0);
}

// The trace must end with the format: neither a test nor the final menu may appear, and any
// nonzero format result becomes -1.
TEST_F(TestSequenceTest, FailedFormatEndsTheRunBeforeAnyTest) {
  Options({"-q", "-g0", "-v"});
  formatResult = 150;
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(trace, "format ");
}

TEST_F(TestSequenceTest, QuickTestFormatsThenBacksUpAndRestores2000Chunks) {
  Options({"-q", "-d0", "-g0"});
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(trace, "format backup[RGROUP0] raid(0) restore(2) ");
  EXPECT_EQ(TestLines()[0], "No. Chunks used for test  : 2000");
}

TEST_F(TestSequenceTest, DeviceListComesBeforeTheFormat) {
  Options({"-y", "-f", "-g0"});
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(fakes::FakeOxl::Get().CallsNamed("OXLGetDeviceCount").size(), 1u);
  // A missing table heading gives npos, the largest position, and fails here. A missing format
  // marker would pass, so the next check rules that out.
  EXPECT_LT(console_.find("DeviceNo   Board"), console_.find("[format]"));
  EXPECT_NE(console_.find("[format]"), std::string::npos);
  EXPECT_EQ(trace, "format ");
}

TEST_F(TestSequenceTest, StreamListIsZeroToCountUnlessAsked) {
  testConfig.streamCount = 4;
  // Filled with a value that the sequence would not write, so the fifth entry shows that the list
  // is written only up to streamCount.
  for (auto& e : testConfig.streamList) e = 99;
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(std::vector<uint16_t>(testConfig.streamList, testConfig.streamList + 5),
            (std::vector<uint16_t>{0, 1, 2, 3, 99}));
}

// Runs the sequence in a child whose standard input is `input`; returns what it printed
// after the version lines, the trace and the stream settings.
std::string RunWithInput(const std::vector<std::string>& args, const std::string& input) {
  // The angle brackets enclose what the sequence itself prints; output from option parsing comes
  // before them. The trace and the streams follow the closing one, so one string comparison covers
  // prompts, calls and settings.
  return RunInChild(input,
                    [&] {
                      std::vector<char*> argv{const_cast<char*>("morvane")};
                      std::vector<std::string> copy = args;
                      for (auto& a : copy) argv.push_back(a.data());
                      ParseOptions(static_cast<int>(argv.size()), argv.data());
                      std::printf("<");
                      RunTestSequence(kActions);
                      std::printf(">%s| streams %d:", trace.c_str(), testConfig.streamCount);
                      for (int i = 0; i < testConfig.streamCount; ++i) {
                        std::printf(" %d", testConfig.streamList[i]);
                      }
                      return 0;
                    })
      .out;
}

// The console output without the version lines.
std::string WithoutVersion(const std::string& out) {
  // Removes the text from "Test Time" through the blank line after the description. If either end
  // is not found, the text is returned unchanged, and the comparison then shows it.
  std::string s = out;
  size_t a = s.find("Test Time");
  size_t b = s.find("Description    : \n\n");
  if (a != std::string::npos && b != std::string::npos) {
    s.erase(a, b + std::string("Description    : \n\n").size() - a);
  }
  return s;
}

TEST_F(TestSequenceTest, RestoreStreamsAreAskedWithTheirNumbers) {
  // 300 is over the limit and is asked again, 3 is taken, and 5, 6 and 7 answer the stream
  // prompts. The input is not echoed, so the prompts follow one another on one line.
  std::string out = RunWithInput({"-h"}, "300\n3\n5\n6\n7\n");
  EXPECT_EQ(WithoutVersion(out),
            "<No Of streams to be restored : No Of streams to be restored must be 0 to 256\n"
            "No Of streams to be restored : Stream 0 : Stream 1 : Stream 2 : >| streams 3: 5 6 7");
}

TEST_F(TestSequenceTest, GroupNameIsAskedOnceForEachBlockThatRuns) {
  // The second line holds two names: the serial block takes RG2, and the prompt of the verify
  // block is answered by RG3 left over on that line. The throughput is 3,840,000 / 1024 = 3750
  // over 100 seconds, or 37.500.
  std::string out = RunWithInput({"-b1", "-bs1", "-z1"}, "RG1\nRG2 RG3\n");
  EXPECT_EQ(WithoutVersion(out),
            "<Group Name ? : No. Chunks used for test  : 1000\n"
            "BACKUP Report :-\nTotal Kbytes written : 64000\nTotal Time Taken     : 100 Secs\n"
            "Throughput           : 37.500 Mbytes/Minute\nraid info 0\n" +
                kRule +
                "\nGroup Name ? : No. Chunks used for test  : 1000\n"
                "BACKUP Report :-\nTotal Kbytes written : 64000\nTotal Time Taken     : 100 "
                "Secs\nThroughput           : 37.500 Mbytes/Minute\nraid info 0\n" +
                kRule +
                "\nGroup Name ? : No. Chunks used for test  : 1000\n"
                "BACKUP Report :-\nTotal Kbytes written : 64000\nTotal Time Taken     : 100 "
                "Secs\nThroughput           : 37.500 Mbytes/Minute\nraid info 0\n" +
                kRule +
                "\n>backup[RG1] raid(0) sbackup[RG2] raid(0) verify[RG3] raid(0) | streams 1: 0");
  // With a group number there must be no prompt, even though the input is empty.
  EXPECT_EQ(RunWithInput({"-b1", "-g3"}, "").find("Group Name"), std::string::npos);
}

}  // namespace
