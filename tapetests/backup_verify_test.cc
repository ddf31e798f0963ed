/*
 * Runs BackupVerifyTest against a scripted fake tape service whose blocks land on a recorded tape,
 * and checks the result, the order of the session calls and the log. A test sets testConfig and
 * scripts results or tape events, calls Run, then compares what was recorded with lists pieced
 * together from shared openings and endings. Fresh puts the fake, the tape and the log back to
 * their start, so the table tests call it before each case. The error cases pin down which failure
 * becomes the result when several happen in one run.
 */
#include "tapetests/backup_verify.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tapetests/tape_fixture_testing.h"
#include "tapetests/tape_steps.h"

namespace {

using Lines = std::vector<std::string>;

Lines Join(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const Lines kBanner = {"*****************************************************************",
                       "*                       Backup and Verify  TEST                 *",
                       "*****************************************************************"};
// The first stream comes with OXLStartSession, so writing n streams without a retry takes n - 1
// successful OXLRAIDGotoNewStream calls after this opening.
const Lines kWriteOpening = {"OXLCreateHandle 1 TEST", "OXLSelectGroup RGROUP0 3",
                             "OXLEnumTape 0 1",        "OXLConnectToTape 0 1",
                             "OXLGotoNewSession",      "OXLStartSession 1 1"};
const Lines kWriteEnd = {"OXLEndSession", "OXLDisconnectTape"};
// The reading keeps the handle and the selected group of the writing, so neither is opened again
// here; only the tape is connected anew, with 2 in place of 1.
const Lines kReadOpening = {"OXLEnumTape 0 1", "OXLConnectToTape 0 2", "OXLGotoSession 1"};
// The OXLEndSession here ends whichever session is still open: the read session after a verify, or
// the written one when a stream was given up.
const Lines kClosing = {"OXLEndSession", "OXLDisconnectTape", "OXLReleaseGroup", "OXLCloseHandle"};

class VerifyTestTest : public tapetest::TapeTest {
 protected:
  void SetUp() override {
    TapeTest::SetUp();
    Fresh();
    // With this base stream 0 gets 100 chunks, stream 1 gets 110 and stream 2 gets 120.
    testConfig.chunkCount = 100;
  }
  // tape_ is replaced before it is installed, so the fake works on an empty tape. The log is
  // started again because the table tests look at its lines case by case. Nothing in testConfig is
  // assigned here, so a test that runs more than once sets streamCount itself.
  void Fresh() {
    fake_.Reset();
    // The expected lists name only the session steps; with about a hundred blocks in a stream,
    // recorded block calls would swamp them.
    fake_.RecordBlockCalls(false);
    tape_ = tapetest::RecordedTape();
    tape_.Install(fake_);
    LogInit();
  }
  int32_t Run() {
    // The times start below zero, so a check for a start above 0 passes only when the run has
    // stored one.
    start_ = end_ = -5;
    // Tests compare with the count from before the run, not with 0, so mismatches counted earlier
    // in the process do not matter.
    mismatches_ = MismatchedBlocks();
    return BackupVerifyTest(&start_, &end_);
  }
  // Log lines other than the workers' header lines and the start time.
  static Lines TestLines() {
    Lines out;
    for (const auto& l : LogLines()) {
      // These two texts follow a prefix, so they are looked for anywhere in the line; rfind at
      // position 0 below matches only a line that begins with its text.
      if (l.find(" : Test offset ") != std::string::npos) continue;
      if (l.find(" : Test Offset - ") != std::string::npos) continue;
      if (l.rfind("StartTime (", 0) == 0) continue;
      out.push_back(l);
    }
    return out;
  }
  tapetest::RecordedTape tape_;
  int32_t start_ = -5, end_ = -5;
  uint32_t mismatches_ = 0;
};

TEST_F(VerifyTestTest, WritesEachStreamWithItsOwnCountAndReadsThemBack) {
  testConfig.streamCount = 2;
  // The service numbers the streams 1 and 2 here, so the read list must be [1,2]: the numbers it
  // gave are used, not a count from 0.
  fake_.script().firstStream = 1;
  fake_.script().nextStream = 2;
  EXPECT_EQ(Run(), 0);
  // Starting the read session already reaches the first stream of the list, so two streams need a
  // single move, from 1 to 2.
  EXPECT_EQ(SessionCalls(), Join({kWriteOpening,
                                  {"OXLRAIDGotoNewStream"},
                                  kWriteEnd,
                                  kReadOpening,
                                  {"OXLStartReadSession 1 2 1 [1,2]", "OXLRAIDGotoStream 1 2"},
                                  kClosing}));
  EXPECT_EQ(TestLines(), Join({kBanner,
                               {"Positioning Tape to new Session....",
                                "New Session Number        : 1",
                                "Streams requested 2, Start Stream No 1",
                                "Writing stream:1",
                                "\n1 Stream done\n\r",
                                "Writing stream:2",
                                "\n2 Stream done\n\r",
                                "Start Verify Portion of Test..",
                                "Needs to verify 2 streams.",
                                "1 stream, ",
                                "2 stream, ",
                                "Positioning Tape to Session 1...",
                                "Session   : 1",
                                "Streams requested 2",
                                "Reading stream:1",
                                "Finish Reading stream:1",
                                "Reading stream:2",
                                "Finish Reading stream:2",
                                "End of session..",
                                "End of Verify Test.."}}));
  // Stream 1 has 100 + 10 * 1 = 110 chunks and stream 2 has 120; the tape holds one block fewer
  // for each.
  EXPECT_EQ(tape_.streams[1].blocks.size(), 109u);
  EXPECT_EQ(tape_.streams[2].blocks.size(), 119u);
  EXPECT_EQ(testConfig.chunkCount, 120);
  EXPECT_EQ(MismatchedBlocks(), mismatches_);
  EXPECT_GE(end_, start_);
  EXPECT_GT(start_, 0);
}

TEST_F(VerifyTestTest, FewerStreamsThanAskedAreVerified) {
  testConfig.streamCount = 5;
  // Two good answers after the stream that came with the session make three streams; the third
  // call fails, so streamCount drops from 5 to 3 and the result is still 0.
  fake_.QueueResults("OXLRAIDGotoNewStream", {0, 0, 157});
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(testConfig.streamCount, 3);
  EXPECT_EQ(LogLinesStarting("OXLRAIDGotoNewStream"),
            (Lines{"OXLRAIDGotoNewStream Error 157 Can only do:3 streams"}));
  EXPECT_EQ(
      SessionCalls(),
      Join({kWriteOpening,
            {"OXLRAIDGotoNewStream", "OXLRAIDGotoNewStream", "OXLRAIDGotoNewStream"},
            kWriteEnd,
            kReadOpening,
            {"OXLStartReadSession 1 3 1 [0,1,2]", "OXLRAIDGotoStream 0 1", "OXLRAIDGotoStream 1 2"},
            kClosing}));
  EXPECT_EQ(LogLinesStarting("Needs to verify"), (Lines{"Needs to verify 3 streams."}));
}

TEST_F(VerifyTestTest, NoStreamsOpensAndEndsBothSessions) {
  testConfig.streamCount = 0;
  EXPECT_EQ(Run(), 0);
  // Both sessions are opened and ended even with nothing to write. The read session is asked for 0
  // streams, though its list still shows one entry.
  EXPECT_EQ(
      SessionCalls(),
      Join({kWriteOpening, kWriteEnd, kReadOpening, {"OXLStartReadSession 1 0 1 [0]"}, kClosing}));
  EXPECT_TRUE(tape_.streams.empty());
}

TEST_F(VerifyTestTest, ContinuationReadsTheSameStreamAgainWithoutMovingTheTape) {
  testConfig.streamCount = 2;
  // The continuation turns up while stream 1 is read back. The session is then closed, not ended,
  // the tape connected again and the session continued, with no second OXLRAIDGotoStream.
  tape_.ContinuationAt(1, 30, true);
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(SessionCalls(), Join({kWriteOpening,
                                  {"OXLRAIDGotoNewStream"},
                                  kWriteEnd,
                                  kReadOpening,
                                  {"OXLStartReadSession 1 2 1 [0,1]", "OXLRAIDGotoStream 0 1",
                                   "OXLCloseSession", "OXLDisconnectTape", "OXLEnumTape 0 1",
                                   "OXLConnectToTape 0 2", "OXLContinueSession 1"},
                                  kClosing}));
  // Stream 1 is begun once before the tape change and once after it.
  EXPECT_EQ(LogLinesStarting("Reading stream:1").size(), 2u);
  EXPECT_EQ(MismatchedBlocks(), mismatches_);
}

TEST_F(VerifyTestTest, WriteTapeFullWritesTheStreamAgainOnTheNewTape) {
  testConfig.streamCount = 1;
  // The fourth block write finds the tape full; the queue is then used up and later writes
  // succeed.
  fake_.QueueResults("OXLRAIDWriteBlockDaemon", {0, 0, 0, 170});
  EXPECT_EQ(Run(), 0);
  // The stream starts over on the new tape, so its header is written a second time.
  EXPECT_EQ(tape_.streams[0].headersWritten, 2);
  EXPECT_EQ(fake_.CallsNamed("OXLFormatTape").size(), 1u);
  EXPECT_EQ(MismatchedBlocks(), mismatches_);
}

// A tape change that fails while writing ends the writing; the streams written so far are
// still read back, but the test answers tape full even when they all read back: not every
// stream asked for was written.
TEST_F(VerifyTestTest, FailedTapeChangeWhileWritingFailsTheTest) {
  testConfig.streamCount = 1;
  fake_.QueueResults("OXLRAIDWriteBlockDaemon", {0, 0, 0, 170});
  // This error is only logged; the result is the tape full error that made the change necessary.
  fake_.SetResult("OXLContinueBlock", 165);
  EXPECT_EQ(Run(), OXL_E_TAPE_FULL);
  EXPECT_EQ(LogLinesStarting("OXLContinueBlock error, 165").size(), 1u);
  EXPECT_EQ(LogLinesStarting("Start Verify Portion of Test..").size(), 1u);
  EXPECT_EQ(fake_.CallsNamed("OXLEndSession").size(), 1u)
      << "only the read session is ended: the write session was left as it was";
}

TEST_F(VerifyTestTest, ReadingStopsAtTheFirstFailure) {
  // Each case writes two streams, then the reading fails; the session is closed once.
  struct Case {
    const char* name;
    std::function<void()> script;
    int32_t want;
    std::string lastLines[2];
  };
  const Case cases[] = {
      {"reader error",
       [this] {
         // Three reads deliver and the fourth fails, still within stream 0.
         fake_.QueueResults("OXLRAIDReadBlockDaemon", {0, 0, 0, 165});
       },
       165,
       {"ReadThreadError: 165", "End of Verify Test.."}},
      {"tape move fails",
       [this] { fake_.SetResult("OXLRAIDGotoStream", 157); },
       157,
       {"OXLRAIDGotoStream Error", "End of Verify Test.."}},
      {"close session fails",
       [this] {
         // OXLCloseSession is called only at a tape change, so the case needs a continuation in
         // stream 0 for the failure to be reached.
         tape_.ContinuationAt(0, 3, true);
         fake_.SetResult("OXLCloseSession", 158);
       },
       158,
       {"Finish Reading stream:0", "End of Verify Test.."}},
  };
  for (const auto& c : cases) {
    Fresh();
    testConfig.streamCount = 2;
    c.script();
    EXPECT_EQ(Run(), c.want) << c.name;
    Lines lines = LogLines();
    EXPECT_EQ(Lines(lines.end() - 2, lines.end()), (Lines{c.lastLines[0], c.lastLines[1]}))
        << c.name;
    // This line is logged only when the reading got through every stream.
    EXPECT_TRUE(LogLinesStarting("End of session..").empty()) << c.name;
    Lines calls = SessionCalls();
    EXPECT_EQ(Lines(calls.end() - 4, calls.end()), kClosing) << c.name;
    // The last four calls alone would not show a handle closed or a group released twice, so the
    // whole run is counted.
    EXPECT_EQ(fake_.CallsNamed("OXLCloseHandle").size(), 1u) << c.name;
    EXPECT_EQ(fake_.CallsNamed("OXLReleaseGroup").size(), 1u) << c.name;
  }
}

TEST_F(VerifyTestTest, WriteStreamsThatKeepFailingAreGivenUp) {
  testConfig.streamCount = 1;
  // Each pair is one pass: the first write succeeds and the second fails. Three pairs use up the
  // three passes a stream gets.
  fake_.QueueResults("OXLRAIDWriteBlockDaemon", {0, 165, 0, 165, 0, 165});
  EXPECT_EQ(Run(), 165);
  // Each new pass goes to a new stream of the session, so the passes use streams 0, 1 and 2 and
  // the message names the last.
  EXPECT_EQ(LogLinesStarting("Stream 2 failed"),
            (Lines{"Stream 2 failed 3 times, giving up, Error 165"}));
  EXPECT_TRUE(LogLinesStarting("Start Verify Portion").empty());
  EXPECT_EQ(LogLines().back(), "End of Verify Test..");
  Lines calls = SessionCalls();
  EXPECT_EQ(Lines(calls.end() - 4, calls.end()), kClosing);
}

// A failed end of the written session fails the test even when every stream then reads back:
// the verify portion runs as it always has, and the end's error is the result. The end of the
// read session is looked at no more than before.
TEST_F(VerifyTestTest, FailedEndOfTheWrittenSessionFailsTheTest) {
  struct Case {
    const char* name;
    std::function<void()> script;
    int32_t want;
    Lines aroundEndError;  // the lines before and after "OXLEndSession Error 169"; empty: none
    Lines calls;
    // Only a failed read set-up ends the log differently, so the other rows leave this out.
    const char* lastLine = "End of Verify Test..";
  };
  const Lines kReadTwo = {"OXLStartReadSession 1 2 1 [0,1]", "OXLRAIDGotoStream 0 1"};
  // The row where the service gives no further stream uses this list too, because a call is
  // recorded whether or not it succeeds.
  const Lines kWroteTwo = Join({kWriteOpening, {"OXLRAIDGotoNewStream"}, kWriteEnd});
  const Case cases[] = {
      {"end fails, streams read back",
       [this] { fake_.QueueResults("OXLEndSession", {OXL_E_IO}); },
       OXL_E_IO,
       {"\n2 Stream done\n\r", "Start Verify Portion of Test.."},
       Join({kWroteTwo, kReadOpening, kReadTwo, kClosing})},
      {"end fails after the service gave no further stream",
       [this] {
         fake_.SetResult("OXLRAIDGotoNewStream", 157);
         // A queued result serves one call, so the end of the written session fails and the later
         // end of the read session succeeds.
         fake_.QueueResults("OXLEndSession", {OXL_E_IO});
       },
       OXL_E_IO,
       {"OXLRAIDGotoNewStream Error 157 Can only do:1 streams", "Start Verify Portion of Test.."},
       Join({kWroteTwo, kReadOpening, {"OXLStartReadSession 1 1 1 [0]"}, kClosing})},
      {"end fails, then the reading fails",
       [this] {
         fake_.QueueResults("OXLEndSession", {OXL_E_IO});
         // The reading fails with 165 as well, but the earlier error of the end stays the result.
         fake_.QueueResults("OXLRAIDReadBlockDaemon", {0, 0, 0, 165});
       },
       OXL_E_IO,
       {"\n2 Stream done\n\r", "Start Verify Portion of Test.."},
       Join({kWroteTwo, kReadOpening, {"OXLStartReadSession 1 2 1 [0,1]"}, kClosing})},
      {"end fails, then the read set-up fails",
       [this] {
         fake_.QueueResults("OXLEndSession", {OXL_E_IO});
         // A failed set-up alone would give -1; here the error of the end is still the result, and
         // only the handle is closed afterwards.
         fake_.SetResult("OXLGotoSession", 156);
       },
       OXL_E_IO,
       {"\n2 Stream done\n\r", "Start Verify Portion of Test.."},
       Join({kWroteTwo, kReadOpening, {"OXLCloseHandle"}}),
       "OXLGototSession, Error, 156"},
      {"end fails after a stream was given up",
       [this] {
         // Giving up a stream comes before the end of the session, so 165 is the result and the
         // failed end is only logged. No verify portion follows.
         fake_.QueueResults("OXLRAIDWriteBlockDaemon", {0, 165, 0, 165, 0, 165});
         fake_.QueueResults("OXLEndSession", {OXL_E_IO});
       },
       165,
       {"Stream 2 failed 3 times, giving up, Error 165", "End of Verify Test.."},
       Join({kWriteOpening, {"OXLRAIDGotoNewStream", "OXLRAIDGotoNewStream"}, kClosing})},
      {"ends succeed", [] {}, 0, {}, Join({kWroteTwo, kReadOpening, kReadTwo, kClosing})},
      {"only the read session's end fails",
       [this] {
         // The first end is that of the written session and succeeds; the failing second one is
         // neither logged nor part of the result.
         fake_.QueueResults("OXLEndSession", {0, OXL_E_IO});
       },
       0,
       {},
       Join({kWroteTwo, kReadOpening, kReadTwo, kClosing})},
  };
  for (const auto& c : cases) {
    Fresh();
    // Set for each case because a run can lower it: the row with no further stream leaves it at 1.
    testConfig.streamCount = 2;
    c.script();
    EXPECT_EQ(Run(), c.want) << c.name;
    EXPECT_EQ(SessionCalls(), c.calls) << c.name;
    const Lines lines = LogLines();
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back(), c.lastLine) << c.name;
    Lines around;
    // The bounds leave out the first and the last line, so both neighbours exist for every line
    // looked at.
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
      if (lines[i] == "OXLEndSession Error 169") around = {lines[i - 1], lines[i + 1]};
    }
    EXPECT_EQ(around, c.aroundEndError) << c.name;
    // The loop keeps only the last match, so the count makes sure that the error is logged once,
    // or not at all where none is expected.
    EXPECT_EQ(LogLinesStarting("OXLEndSession Error").size(), c.aroundEndError.empty() ? 0u : 1u)
        << c.name;
  }
}

}  // namespace
