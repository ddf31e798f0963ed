/*
 * Runs both backup tests against a scripted fake of the tape service and checks their results,
 * service calls, log lines and the blocks that reached a recorded tape. Each test scripts stream
 * numbers and queued write results, calls Run with one of the two functions, then compares the
 * calls and the log with sequences joined from the shared lists below. Cases that hold for both
 * functions loop over them and must reset the fake and the log on each turn, or calls and lines of
 * the previous turn would be counted too. The run settings in testConfig are global, so each test
 * sets its counts before running.
 */
#include "tapetests/backup.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tapetests/tape_fixture_testing.h"
#include "tapetests/tape_steps.h"
#include "toolbase/run_summary.h"

namespace {

using Lines = std::vector<std::string>;

// One LogBanner call logs all three lines, so the start time is the fourth line of the log.
const Lines kBanner = {"*****************************************************************",
                       "*                       BACKUP TEST                             *",
                       "*****************************************************************"};
// What both tests call before OXLStartSession. That call is left out because its session number
// and stream count differ from test to test.
const Lines kOpening = {"OXLCreateHandle 1 TEST", "OXLSelectGroup RGROUP0 1", "OXLEnumTape 0 1",
                        "OXLConnectToTape 0 1", "OXLGotoNewSession"};
// The release order matters: session, tape, group, then the handle that the other calls need.
const Lines kClosing = {"OXLEndSession", "OXLDisconnectTape", "OXLReleaseGroup", "OXLCloseHandle"};
// One successful tape change. The last entry names session 1, so the list fits only tests that
// keep the fake's default session number.
const Lines kNewTape = {"OXLContinueBlock",     "OXLDisconnectTape", "OXLEnumTape 0 1",
                        "OXLConnectToTape 0 1", "OXLFormatTape 0",   "OXLContinueSession 1"};

// Concatenates the lists in order, so that an expected sequence reads as opening, middle and
// closing.
Lines Join(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

using BackupFn = int32_t (*)(int32_t*, int32_t*);

// Gives each test an empty recorded tape fed by the fake, and ten chunks per stream, which come
// out as one header and nine data blocks, numbered 0 to 8.
class BackupTestTest : public tapetest::TapeTest {
 protected:
  void SetUp() override {
    TapeTest::SetUp();
    tape_.Install(fake_);
    // The tests compare whole call sequences, and the many block writes, made by parallel threads,
    // would have no fixed place in them.
    fake_.RecordBlockCalls(false);
    testConfig.chunkCount = 10;
  }
  int32_t Run(BackupFn test) {
    // A value no clock reading gives, so a time that the test under run did not store stands out.
    start_ = end_ = -5;
    return test(&start_, &end_);
  }
  // Log lines other than the workers' offset lines and the start time.
  static Lines TestLines() {
    Lines out;
    for (const auto& l : LogLines()) {
      // Parallel writers log their offsets in no fixed order, and the start time differs on each
      // run; neither could be compared with a fixed list.
      if (l.rfind("Stream ", 0) == 0 && l.find(" : Test offset ") != std::string::npos) continue;
      if (l.rfind("StartTime (", 0) == 0) continue;
      out.push_back(l);
    }
    return out;
  }
  void ExpectStreamsComplete(const std::vector<uint32_t>& streams, size_t blocks) {
    for (uint32_t s : streams) {
      // Asserted before the lookups below, because indexing with a missing number would add an
      // empty stream. The assertion leaves only this helper, not the calling test.
      ASSERT_EQ(tape_.streams.count(s), 1u) << s;
      EXPECT_EQ(tape_.streams[s].blocks.size(), blocks) << s;
      EXPECT_FALSE(tape_.streams[s].header.empty()) << s;
    }
    // Catches additional streams: the loop proves the listed ones are there, the count proves
    // there are no others.
    EXPECT_EQ(tape_.streams.size(), streams.size());
    EXPECT_EQ(tape_.dirtyBlocks, 0);
  }
  tapetest::RecordedTape tape_;
  int32_t start_ = -5, end_ = -5;
};

// Five streams run as batches of three and two. The first batch uses 0, 1 and 2, counted from the
// start stream; the second asks the service twice and gets 3 and 4, hence two OXLRAIDGotoNewStream
// calls.
TEST_F(BackupTestTest, ParallelWritesBatchesOfConcurrentStreams) {
  testConfig.streamCount = 5;
  fake_.script().nextSession = 42;
  fake_.script().firstStream = 0;
  fake_.script().newStreams = {3, 4};
  EXPECT_EQ(Run(BackupTest), 0);
  EXPECT_EQ(testConfig.sessionNumber, 42);
  EXPECT_EQ(SessionCalls(),
            Join({kOpening,
                  {"OXLStartSession 42 5", "OXLRAIDGotoNewStream", "OXLRAIDGotoNewStream"},
                  kClosing}));
  // The service is asked for 5 streams, but the log shows 3, the size of the first batch.
  EXPECT_EQ(TestLines(),
            Join({kBanner,
                  {"New Session Number        : 42", "Streams requested 3, Start Stream No 0",
                   "\n\r3 Streams done\n\r", "\n\r2 Streams done\n\r", "End of BACKUP test.."}}));
  // Only the length is checked, since the time varies: 24 characters between the brackets.
  EXPECT_EQ(LogLines()[3].size(), std::string("StartTime ()").size() + 24);
  ExpectStreamsComplete({0, 1, 2, 3, 4}, 9);
  EXPECT_EQ(tape_.streams[4].blocks[8].text, "Session - 042 Stream - 004 Block - 000008");
  EXPECT_GT(start_, 0);
  EXPECT_GE(end_, start_);
  std::string console = Console();
  EXPECT_NE(console.find("Positioning Tape to new Session....\n"), std::string::npos);
  // The positioning message is printed to the console and must stay out of the log file.
  EXPECT_EQ(TempWorkingDir::ReadFile(LogFileName()).find("Positioning"), std::string::npos);
}

// The session starts with one stream, number 6, and the second number, 7, comes from the service.
// The log still shows both streams as requested.
TEST_F(BackupTestTest, SerialWritesOneStreamAtATime) {
  testConfig.streamCount = 2;
  fake_.script().firstStream = 6;
  fake_.script().nextStream = 7;
  EXPECT_EQ(Run(SerialBackupTest), 0);
  EXPECT_EQ(SessionCalls(),
            Join({kOpening, {"OXLStartSession 1 1", "OXLRAIDGotoNewStream"}, kClosing}));
  EXPECT_EQ(TestLines(),
            Join({kBanner,
                  {"New Session Number        : 1", "Streams requested 2, Start Stream No 6",
                   "\n1 Stream done\n\r", "\n2 Stream done\n\r", "End of BACKUP test.."}}));
  ExpectStreamsComplete({6, 7}, 9);
}

// With a count of zero the write loop is never entered, yet the session is opened and ended as
// usual and the result is 0.
TEST_F(BackupTestTest, NoStreamsOpensAndClosesTheSession) {
  testConfig.streamCount = 0;
  for (BackupFn test : {BackupTest, SerialBackupTest}) {
    fake_.Reset();
    fake_.script().firstStream = 4;
    LogInit();
    EXPECT_EQ(Run(test), 0);
    EXPECT_EQ(TestLines(),
              Join({kBanner,
                    {"New Session Number        : 1", "Streams requested 0, Start Stream No 4",
                     "End of BACKUP test.."}}));
    EXPECT_EQ(fake_.CallsNamed("OXLCloseHandle").size(), 1u);
    EXPECT_EQ(fake_.CallsNamed("OXLEndSession").size(), 1u);
    EXPECT_TRUE(fake_.CallsNamed("OXLRAIDWriteBlockDaemon").empty());
  }
}

// The sixth queued result stops stream 0. Its context is kept over the tape change, so it goes on
// without a second header. Only then is stream 1 requested, which is why OXLRAIDGotoNewStream
// follows the new-tape calls.
TEST_F(BackupTestTest, TapeFullChangesTapesAndResumesTheBatch) {
  testConfig.streamCount = 2;
  testConfig.concurrentStreams = 1;
  fake_.script().firstStream = 0;
  fake_.script().newStreams = {1};
  // Stream 0 fills the tape at its block 4 (header, blocks 0 to 3 written).
  fake_.QueueResults("OXLRAIDWriteBlockDaemon", {0, 0, 0, 0, 0, 170});
  EXPECT_EQ(Run(BackupTest), 0);
  EXPECT_EQ(
      SessionCalls(),
      Join({kOpening, {"OXLStartSession 1 2"}, kNewTape, {"OXLRAIDGotoNewStream"}, kClosing}));
  ExpectStreamsComplete({0, 1}, 9);
  EXPECT_EQ(tape_.streams[0].headersWritten, 1);  // resumed, not started again
  Lines lines = TestLines();
  // Skips the three banner lines and the two session lines.
  EXPECT_EQ(Lines(lines.begin() + 5, lines.begin() + 9),
            (Lines{"OXLRAIDWriteBlockDaemon Stream 0 : Error 170", "Continuation Block written..",
                   "TAPE FULL..CANT WRITE ANYMORE BLOCKS IN THIS TAPE..",
                   "TAPE SPANS HERE..at Chunk 0"}));
  // One offset line for each of the two runs of stream 0, before and after the tape change.
  EXPECT_EQ(LogLinesStarting("Stream 0 : Test offset ").size(), 2u);
  // The tape change waits for one key.
  EXPECT_EQ(keysRead, 1);
}

// The header and blocks 0 and 1 are written before the tape is full. The serial test then builds a
// fresh context for the same stream number, so the header is written twice and no new stream is
// requested.
TEST_F(BackupTestTest, SerialTapeFullWritesTheStreamAgainFromItsHeader) {
  testConfig.streamCount = 1;
  fake_.QueueResults("OXLRAIDWriteBlockDaemon", {0, 0, 0, 170});
  EXPECT_EQ(Run(SerialBackupTest), 0);
  EXPECT_EQ(SessionCalls(), Join({kOpening, {"OXLStartSession 1 1"}, kNewTape, kClosing}));
  ExpectStreamsComplete({0}, 9);
  EXPECT_EQ(tape_.streams[0].headersWritten, 2);
}

TEST_F(BackupTestTest, FailedTapeChangeEndsWithTapeFull) {
  // One stream: with two, the third write could be the other stream's header block, whose
  // result the writer does not look at.
  testConfig.streamCount = 1;
  for (BackupFn test : {BackupTest, SerialBackupTest}) {
    fake_.Reset();
    LogInit();
    fake_.RecordBlockCalls(false);
    fake_.QueueResults("OXLRAIDWriteBlockDaemon", {0, 0, 170});
    // Makes the tape change fail at formatting. The result must still be 170, the reason for the
    // change, and not this 169.
    fake_.SetResult("OXLFormatTape", 169);
    EXPECT_EQ(Run(test), 170);
    Lines calls = SessionCalls();
    // Formatting is followed directly by the closing calls: the session is not continued on the
    // new tape, but it is ended.
    EXPECT_EQ(Lines(calls.end() - 5, calls.end()),
              (Lines{"OXLFormatTape 0", "OXLEndSession", "OXLDisconnectTape", "OXLReleaseGroup",
                     "OXLCloseHandle"}));
    Lines lines = LogLines();
    EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
              (Lines{"OXLFormatTape Error, 169", "End of BACKUP test.."}));
    EXPECT_GE(end_, start_);
  }
}

// The first stream succeeds and the request for the second fails. The handle is closed straight
// away, with no OXLEndSession and no closing log line.
TEST_F(BackupTestTest, NoFurtherStreamEndsTheTestWithMinusOne) {
  testConfig.streamCount = 2;
  testConfig.concurrentStreams = 1;
  for (BackupFn test : {BackupTest, SerialBackupTest}) {
    fake_.Reset();
    fake_.RecordBlockCalls(false);
    LogInit();
    fake_.SetResult("OXLRAIDGotoNewStream", 157);
    EXPECT_EQ(Run(test), -1);
    EXPECT_EQ(LogLines().back(), "OXLRAIDGotoNewStream Error 157");
    Lines calls = SessionCalls();
    EXPECT_EQ(Lines(calls.end() - 2, calls.end()),
              (Lines{"OXLRAIDGotoNewStream", "OXLCloseHandle"}));
    EXPECT_TRUE(fake_.CallsNamed("OXLEndSession").empty());
  }
}

// Each failed pass abandons its stream number: pass one uses 0, pass two 1 and pass three 2. So
// two new streams are requested whether the third pass fails or succeeds, and the message names
// stream 2.
TEST_F(BackupTestTest, StreamsThatKeepFailingAreGivenUpAfterThreePasses) {
  struct {
    const char* name;
    BackupFn test;
    std::vector<int32_t> writes;  // header and data block calls, then all succeed
    int32_t want;
    size_t newStreams;
  } kCases[] = {
      // Each pass: a header, then block 0 fails.
      {"parallel gives up", BackupTest, {0, 165, 0, 165, 0, 165}, 165, 2},
      {"serial gives up", SerialBackupTest, {0, 165, 0, 165, 0, 165}, 165, 2},
      {"parallel third pass succeeds", BackupTest, {0, 165, 0, 165}, 0, 2},
      {"serial third pass succeeds", SerialBackupTest, {0, 165, 0, 165}, 0, 2},
  };
  for (const auto& k : kCases) {
    fake_.Reset();
    fake_.RecordBlockCalls(false);
    LogInit();
    testConfig.streamCount = 1;
    testConfig.concurrentStreams = 1;
    fake_.script().firstStream = 0;
    fake_.script().nextStream = 1;
    // Once the queue is used up, writes succeed. Four entries therefore spoil two passes and let
    // the third through, while six spoil all three.
    fake_.QueueResults("OXLRAIDWriteBlockDaemon", k.writes);
    EXPECT_EQ(Run(k.test), k.want) << k.name;
    EXPECT_EQ(fake_.CallsNamed("OXLRAIDGotoNewStream").size(), k.newStreams) << k.name;
    Lines gaveUp = LogLinesStarting("Stream 2 failed");
    if (k.want != 0) {
      EXPECT_EQ(gaveUp, (Lines{"Stream 2 failed 3 times, giving up, Error 165"})) << k.name;
    } else {
      EXPECT_TRUE(gaveUp.empty()) << k.name;
    }
    EXPECT_EQ(LogLines().back(), "End of BACKUP test..") << k.name;
    EXPECT_EQ(fake_.CallsNamed("OXLEndSession").size(), 1u) << k.name;
    EXPECT_EQ(fake_.CallsNamed("OXLCloseHandle").size(), 1u) << k.name;
  }
}

// The service answers a write that failed after its block was acknowledged only at the end of
// the session: a failed end fails a test whose writing succeeded, and leaves the result of one
// whose writing had failed; either way the tape, group and handle are still let go in order.
TEST_F(BackupTestTest, FailedSessionEndIsTheResultOfASuccessfulWriting) {
  struct {
    const char* name;
    BackupFn test;
    std::vector<int32_t> writes;  // header and data block calls, then all succeed
    int32_t formatResult;         // of the tape change
    int32_t endResult;
    int32_t want;
    Lines lastLines;
  } kCases[] = {
      {"parallel, end fails",
       BackupTest,
       {},
       0,
       OXL_E_IO,
       OXL_E_IO,
       {"\n\r1 Streams done\n\r", "OXLEndSession Error 169", "End of BACKUP test.."}},
      {"serial, end fails",
       SerialBackupTest,
       {},
       0,
       OXL_E_IO,
       OXL_E_IO,
       {"\n1 Stream done\n\r", "OXLEndSession Error 169", "End of BACKUP test.."}},
      {"parallel, end succeeds",
       BackupTest,
       {},
       0,
       0,
       0,
       {"\n\r1 Streams done\n\r", "End of BACKUP test.."}},
      {"serial, end succeeds",
       SerialBackupTest,
       {},
       0,
       0,
       0,
       {"\n1 Stream done\n\r", "End of BACKUP test.."}},
      {"failed tape change stays tape full",
       BackupTest,
       {0, 0, OXL_E_TAPE_FULL},
       OXL_E_IO,
       OXL_E_IO,
       OXL_E_TAPE_FULL,
       {"OXLFormatTape Error, 169", "OXLEndSession Error 169", "End of BACKUP test.."}},
      {"stream given up keeps its error",
       SerialBackupTest,
       {0, 165, 0, 165, 0, 165},
       0,
       OXL_E_IO,
       165,
       {"Stream 2 failed 3 times, giving up, Error 165", "OXLEndSession Error 169",
        "End of BACKUP test.."}},
  };
  for (const auto& k : kCases) {
    fake_.Reset();
    fake_.RecordBlockCalls(false);
    // A fresh tape for each case, installed again because the fake was reset.
    tape_ = tapetest::RecordedTape();
    tape_.Install(fake_);
    LogInit();
    // The noted errors outlive a run, so those of the previous case would disturb the check of the
    // last error below.
    ForgetServiceErrors();
    testConfig.streamCount = 1;
    fake_.script().firstStream = 0;
    fake_.script().nextStream = 1;
    fake_.QueueResults("OXLRAIDWriteBlockDaemon", k.writes);
    fake_.SetResult("OXLFormatTape", k.formatResult);
    fake_.SetResult("OXLEndSession", k.endResult);
    EXPECT_EQ(Run(k.test), k.want) << k.name;
    Lines lines = TestLines();
    ASSERT_GE(lines.size(), k.lastLines.size()) << k.name;
    // Only the tail of the log is compared, since the lines before it differ between the cases.
    EXPECT_EQ(Lines(lines.end() - static_cast<long>(k.lastLines.size()), lines.end()), k.lastLines)
        << k.name;
    EXPECT_EQ(LogLinesStarting("OXLEndSession Error").size(), k.endResult != 0 ? 1u : 0u) << k.name;
    Lines calls = SessionCalls();
    ASSERT_GE(calls.size(), kClosing.size()) << k.name;
    EXPECT_EQ(Lines(calls.end() - static_cast<long>(kClosing.size()), calls.end()), kClosing)
        << k.name;
    EXPECT_EQ(fake_.CallsNamed("OXLEndSession").size(), 1u) << k.name;
    EXPECT_EQ(fake_.CallsNamed("OXLCloseHandle").size(), 1u) << k.name;
    // The run's summary lists the end's error among the service's answers.
    const std::vector<int32_t> errors = ServiceErrors();
    // The end of the session is the last step that can note an error, so its error must be the
    // last in the list, behind those of failed writes or a failed tape change.
    EXPECT_EQ(!errors.empty() && errors.back() == OXL_E_IO, k.endResult != 0) << k.name;
    EXPECT_GE(end_, start_) << k.name;
  }
}

}  // namespace
