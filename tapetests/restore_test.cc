/*
 * Runs both restore tests against a fake tape service and checks the service calls, log lines,
 * mismatch count and results. A case first writes session 9 with WriteTestStream onto a recorded
 * tape, then sets the stream list, plants a continuation block or a failing call if it needs one,
 * and runs the restore. WriteSession has to come before anything planted, because it renews the
 * tape and resets the fake. Configuration, log and fake are shared, so cases that run both
 * restores in one loop prepare them again for each.
 */
#include "tapetests/restore.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tapetests/tape_fixture_testing.h"
#include "tapetests/tape_steps.h"

namespace {

using Lines = std::vector<std::string>;
using RestoreFn = int32_t (*)(int32_t, int32_t*, int32_t*);

const Lines kBanner = {"*****************************************************************",
                       "*                      RESTORE TEST                             *",
                       "*****************************************************************"};
// The calls up to the positioning. OXLStartReadSession is left out because its counts and list
// differ from test to test.
const Lines kOpening = {"OXLCreateHandle 1 TEST", "OXLSelectGroup RGROUP0 2", "OXLEnumTape 0 1",
                        "OXLConnectToTape 0 2", "OXLGotoSession 9"};
const Lines kClosing = {"OXLEndSession", "OXLDisconnectTape", "OXLReleaseGroup", "OXLCloseHandle"};
// The calls of one tape change. OXLContinueSession gets testConfig.sessionNumber, which
// WriteSession leaves at 1, not the 9 passed to the restore.
const Lines kNextTape = {"OXLCloseSession", "OXLDisconnectTape", "OXLEnumTape 0 1",
                         "OXLConnectToTape 0 2", "OXLContinueSession 1"};

Lines Join(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class RestoreTestTest : public tapetest::TapeTest {
 protected:
  void SetUp() override {
    TapeTest::SetUp();
    testConfig.chunkCount = 10;
  }
  // Writes `streams` of 10 chunks in session 9, then starts the fake and log afresh.
  void WriteSession(const std::vector<uint16_t>& streams) {
    tape_ = tapetest::RecordedTape();
    fake_.Reset();
    tape_.Install(fake_);
    testConfig.sessionNumber = 9;
    for (uint16_t s : streams) {
      StreamContext c{};
      c.streamChunks = 10;
      c.streamNumber = s;
      // A failed ASSERT in a helper returns from the helper only; the calling test goes on with
      // the failure recorded.
      ASSERT_EQ(WriteTestStream(&c), 0);
    }
    testConfig.sessionNumber = 1;  // the session a backup of this run would have left
    // Differs from the 10 chunks written, so the 10 expected after a restore must have come from a
    // stream header.
    testConfig.chunkCount = 3;
    // Clears the calls made while writing but leaves tape_ alone, so the written blocks stay
    // readable. Results set with SetResult go as well and have to be set after WriteSession.
    fake_.Reset();
    fake_.RecordBlockCalls(false);
    tape_.Install(fake_);
    LogInit();
  }
  void SetStreamList(const std::vector<uint16_t>& list) {
    testConfig.streamCount = static_cast<uint16_t>(list.size());
    for (size_t i = 0; i < list.size(); ++i) testConfig.streamList[i] = list[i];
  }
  int32_t Run(RestoreFn test) {
    // A time that the restore did not store still reads -5. The mismatch count is taken before the
    // run, so a test compares only what its own run added.
    start_ = end_ = -5;
    mismatches_ = MismatchedBlocks();
    return test(9, &start_, &end_);
  }
  // Log lines other than the readers' header lines and the start time.
  static Lines TestLines() {
    Lines out;
    for (const auto& l : LogLines()) {
      // Parallel readers log their headers in no fixed order, so these lines cannot be part of an
      // exact comparison. The start time below changes from run to run.
      if (l.find(" : Test Offset - ") != std::string::npos) continue;
      if (l.rfind("Session 9, StartTime ", 0) == 0) continue;
      out.push_back(l);
    }
    return out;
  }
  tapetest::RecordedTape tape_;
  int32_t start_ = -5, end_ = -5;
  uint32_t mismatches_ = 0;
};

// Four streams are read as a batch of three and a batch of one, yet the session is started once,
// for all four.
TEST_F(RestoreTestTest, ParallelReadsBatchesFromTheStreamList) {
  WriteSession({0, 1, 2, 3});
  SetStreamList({0, 1, 2, 3});
  EXPECT_EQ(Run(RestoreTest), 0);
  EXPECT_EQ(SessionCalls(), Join({kOpening, {"OXLStartReadSession 9 1 4 [0,1,2,3]"}, kClosing}));
  EXPECT_EQ(TestLines(),
            Join({kBanner,
                  {"Session   : 9", "Streams requested 4", "\n\r3 Streams done\n\r",
                   "\n\r1 Streams done\n\r", "End of session..", "End of RESTORE test."}}));
  EXPECT_EQ(LogLinesStarting("Stream ").size(), 4u);
  EXPECT_EQ(MismatchedBlocks(), mismatches_);
  EXPECT_EQ(testConfig.chunkCount, 10);
  EXPECT_GT(start_, 0);
  EXPECT_GE(end_, start_);
  EXPECT_NE(Console().find("Positioning Tape to Session 9....\n"), std::string::npos);
}

// The list order differs from the order written, which shows that the moves follow the list: 5 to
// 0, then 0 to 2. The first entry is read without a move.
TEST_F(RestoreTestTest, OneConcurrentStreamMovesTheTapeBetweenListEntries) {
  WriteSession({0, 2, 5});
  SetStreamList({5, 0, 2});
  testConfig.concurrentStreams = 1;
  EXPECT_EQ(Run(RestoreTest), 0);
  EXPECT_EQ(
      SessionCalls(),
      Join({kOpening,
            {"OXLStartReadSession 9 1 3 [5,0,2]", "OXLRAIDGotoStream 5 0", "OXLRAIDGotoStream 0 2"},
            kClosing}));
  EXPECT_EQ(LogLinesStarting("\n\r1 Streams done").size(), 3u);
  EXPECT_EQ(MismatchedBlocks(), mismatches_);
}

TEST_F(RestoreTestTest, SerialReadsStreamsFromZero) {
  WriteSession({0, 1, 2});
  SetStreamList({0, 1, 2});
  EXPECT_EQ(Run(SerialRestoreTest), 0);
  EXPECT_EQ(
      SessionCalls(),
      Join({kOpening,
            {"OXLStartReadSession 9 3 1 [0,1,2]", "OXLRAIDGotoStream 0 1", "OXLRAIDGotoStream 1 2"},
            kClosing}));
  Lines lines = TestLines();
  // Skips five lines: three of the banner, the session line and the requested streams line.
  EXPECT_EQ(Lines(lines.begin() + 5, lines.end()),
            (Lines{"\n\r1 Streams done\n\r", "\n\r2 Streams done\n\r", "\n\r3 Streams done\n\r",
                   "End of session..", "End of RESTORE test."}));
  Lines headers;
  for (const auto& l : LogLines()) {
    // Eight characters hold the word Stream, a space and a one-digit number. A single thread reads
    // here, so the order can be checked too.
    if (l.find(" : Test Offset - ") != std::string::npos) headers.push_back(l.substr(0, 8));
  }
  EXPECT_EQ(headers, (Lines{"Stream 0", "Stream 1", "Stream 2"}));
  EXPECT_EQ(MismatchedBlocks(), mismatches_);
}

TEST_F(RestoreTestTest, NoStreamsReadsNothing) {
  for (RestoreFn test : {RestoreTest, SerialRestoreTest}) {
    WriteSession({});
    SetStreamList({});
    EXPECT_EQ(Run(test), 0);
    EXPECT_EQ(TestLines(), Join({kBanner,
                                 {"Session   : 9", "Streams requested 0", "End of session..",
                                  "End of RESTORE test."}}));
    EXPECT_TRUE(fake_.CallsNamed("OXLRAIDReadBlockDaemon").empty());
  }
}

TEST_F(RestoreTestTest, ParallelResumesEveryReaderAfterTheTapeChange) {
  WriteSession({0, 1, 2});
  SetStreamList({0, 1, 2});
  // Position 0 is the header, so position 5 comes after the header and four chunks, which is the 4
  // in the error line below.
  tape_.ContinuationAt(1, 5, false);
  EXPECT_EQ(Run(RestoreTest), 0);
  EXPECT_EQ(SessionCalls(),
            Join({kOpening, {"OXLStartReadSession 9 1 3 [0,1,2]"}, kNextTape, kClosing}));
  EXPECT_EQ(LogLinesStarting("OXLRAIDReadBlockDaemon 1 : Error 163 Chunks 4").size(), 1u);
  EXPECT_EQ(LogLinesStarting("Continuation Block FOUND..").size(), 1u);
  // Each header was read once: the readers went on where they stopped.
  EXPECT_EQ(LogLinesStarting("Stream ").size(), 3u);
  EXPECT_EQ(LogLinesStarting("\n\r3 Streams done").size(), 1u);
  EXPECT_EQ(MismatchedBlocks(), mismatches_);
  // Three readers were at work, but the tape is changed once, with one key press.
  EXPECT_EQ(keysRead, 1);
}

// A writer whose header met the full tape wrote the whole stream, header first, on the next
// tape: the continuation block stands where its header would be.
TEST_F(RestoreTestTest, StreamWhoseHeaderIsOnTheNextTapeIsReadFromThere) {
  for (RestoreFn test : {RestoreTest, SerialRestoreTest}) {
    WriteSession({0, 1, 2});
    SetStreamList({0, 1, 2});
    tape_.ContinuationAt(0, 0, false);
    EXPECT_EQ(Run(test), 0);
    EXPECT_EQ(LogLinesStarting("OXLReadBlockDaemon Error: 163").size(), 1u);
    EXPECT_EQ(LogLinesStarting("Continuation Block FOUND..").size(), 1u);
    EXPECT_EQ(LogLinesStarting("Stream 0 : Test Offset").size(), 1u);
    EXPECT_TRUE(LogLinesStarting("Stream 0 failed").empty());
    EXPECT_EQ(LogLinesStarting("End of session..").size(), 1u);
    EXPECT_EQ(MismatchedBlocks(), mismatches_);
  }
}

TEST_F(RestoreTestTest, SerialReadsTheInterruptedStreamAgainFromItsHeader) {
  WriteSession({0, 1, 2});
  SetStreamList({0, 1, 2});
  tape_.ContinuationAt(1, 5, true);
  EXPECT_EQ(Run(SerialRestoreTest), 0);
  // No move stands between the tape change and the second read of stream 1; the next move is 1 to
  // 2.
  EXPECT_EQ(SessionCalls(), Join({kOpening,
                                  {"OXLStartReadSession 9 3 1 [0,1,2]", "OXLRAIDGotoStream 0 1"},
                                  kNextTape,
                                  {"OXLRAIDGotoStream 1 2"},
                                  kClosing}));
  EXPECT_EQ(LogLinesStarting("Stream 1 : Test Offset").size(), 2u);
  EXPECT_EQ(MismatchedBlocks(), mismatches_);
}

TEST_F(RestoreTestTest, FailedCloseSessionEndsTheReadingWithZero) {
  for (RestoreFn test : {RestoreTest, SerialRestoreTest}) {
    WriteSession({0, 1});
    SetStreamList({0, 1});
    tape_.ContinuationAt(0, 3, false);
    fake_.SetResult("OXLCloseSession", 158);
    EXPECT_EQ(Run(test), 0);
    Lines lines = LogLines();
    EXPECT_EQ(lines.back(), "End of RESTORE test.");
    EXPECT_TRUE(LogLinesStarting("End of session..").empty());
    Lines calls = SessionCalls();
    // The failed close keeps SpanToNextTape from running, so the last five calls are that close
    // and the four of kClosing.
    EXPECT_EQ(Lines(calls.end() - 5, calls.end()), Join({{"OXLCloseSession"}, kClosing}));
    EXPECT_GE(end_, start_);
  }
}

TEST_F(RestoreTestTest, FailedTapeMoveClosesTheHandleOnly) {
  WriteSession({0, 1});
  SetStreamList({0, 1});
  // RestoreTest moves the tape only when streams are read one at a time; SerialRestoreTest does so
  // whatever this setting is.
  testConfig.concurrentStreams = 1;
  fake_.SetResult("OXLRAIDGotoStream", 157);
  for (RestoreFn test : {RestoreTest, SerialRestoreTest}) {
    EXPECT_EQ(Run(test), -1);
    EXPECT_EQ(LogLines().back(), "OXLRAIDGotoStream Error");
    Lines calls = SessionCalls();
    EXPECT_EQ(Lines(calls.end() - 2, calls.end()),
              (Lines{"OXLRAIDGotoStream 0 1", "OXLCloseHandle"}));
    EXPECT_TRUE(fake_.CallsNamed("OXLEndSession").empty());
    WriteSession({0, 1});
    fake_.SetResult("OXLRAIDGotoStream", 157);
  }
}

TEST_F(RestoreTestTest, StreamThatKeepsFailingIsGivenUpAfterThreePasses) {
  // A stream in `list` but not in `written` has no header to read, so its passes fail. A later
  // stream is moved to before each of its three passes, the first stream only before its two
  // retries, hence three moves or two.
  struct {
    const char* name;
    RestoreFn test;
    std::vector<uint16_t> written, list;
    Lines moves;
    std::string line;
  } kCases[] = {
      {"parallel, one at a time",
       RestoreTest,
       {0},
       {0, 7},
       {"OXLRAIDGotoStream 0 7", "OXLRAIDGotoStream 0 7", "OXLRAIDGotoStream 0 7"},
       "Stream 7 failed 3 times, giving up, Error 65535"},
      {"serial",
       SerialRestoreTest,
       {0},
       {0, 1},
       {"OXLRAIDGotoStream 0 1", "OXLRAIDGotoStream 0 1", "OXLRAIDGotoStream 0 1"},
       "Stream 1 failed 3 times, giving up, Error 65535"},
      {"serial first stream",
       SerialRestoreTest,
       {},
       {0},
       {"OXLRAIDGotoStream 0 0", "OXLRAIDGotoStream 0 0"},
       "Stream 0 failed 3 times, giving up, Error 65535"},
  };
  for (const auto& k : kCases) {
    WriteSession(k.written);
    SetStreamList(k.list);
    testConfig.concurrentStreams = 1;
    EXPECT_EQ(Run(k.test), kHeaderUnreadable) << k.name;
    EXPECT_EQ(fake_.CallsNamed("OXLRAIDGotoStream"), k.moves) << k.name;
    // Character 7 of the expected line is the stream's digit. Comparing the whole list also shows
    // that the stream is given up just once.
    EXPECT_EQ(LogLinesStarting("Stream " + k.line.substr(7, 1) + " failed"), Lines{k.line})
        << k.name;
    EXPECT_TRUE(LogLinesStarting("End of session..").empty()) << k.name;
    EXPECT_EQ(LogLines().back(), "End of RESTORE test.") << k.name;
    // Giving up still ends the session, unlike a failed tape move, which only closes the handle.
    EXPECT_EQ(fake_.CallsNamed("OXLEndSession").size(), 1u) << k.name;
    EXPECT_EQ(fake_.CallsNamed("OXLCloseHandle").size(), 1u) << k.name;
  }
}

}  // namespace
