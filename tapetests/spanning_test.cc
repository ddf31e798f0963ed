/*
 * Runs both tape changes against the fixture's fake tape service and checks the result, the order
 * of service calls, the log lines and the operator's key presses. The failure tables inject one
 * error per case and use the last call made to show where the change stopped. The last test runs
 * in a child process with the real console put back, so that the keys come from the child's input
 * text.
 */
#include "tapetests/spanning.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tapetests/tape_fixture_testing.h"
#include "tapetests/tape_steps.h"

namespace {

class SpanningTest : public tapetest::TapeTest {
 protected:
  void SetUp() override {
    TapeTest::SetUp();
    // The 5 is expected again in "OXLContinueSession 5" and in the format parameters, which ties
    // both to this setting.
    testConfig.sessionNumber = 5;
  }
};

TEST_F(SpanningTest, NewTapeIsLabelledAndTheSessionContinues) {
  spanChunkNumber = 0;
  EXPECT_EQ(SpanToNewTape(7), 0);
  // The order is the rule here: the continuation block must end the old tape before it is
  // disconnected, and the new tape must be formatted before the session continues on it.
  EXPECT_EQ(fake_.Calls(), (std::vector<std::string>{"OXLContinueBlock", "OXLDisconnectTape",
                                                     "OXLEnumTape 0 1", "OXLConnectToTape 0 1",
                                                     "OXLFormatTape 0", "OXLContinueSession 5"}));
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{"Continuation Block written..",
                                      "TAPE FULL..CANT WRITE ANYMORE BLOCKS IN THIS TAPE..",
                                      "TAPE SPANS HERE..at Chunk 0"}));
  EXPECT_EQ(keysRead, 1);
  ASSERT_EQ(fake_.FormatParams().size(), 1u);
  EXPECT_STREQ(fake_.FormatParams()[0].tapeName, "MORVANE-INVALID TAPE");
  EXPECT_EQ(fake_.FormatParams()[0].sessionNo, 5);
  EXPECT_EQ(fake_.FormatParams()[0].formatMode, 2);
  std::string console = Console();
  // One search string spans both lines, so the prompt has to follow the log line directly.
  EXPECT_NE(console.find("TAPE SPANS HERE..at Chunk 0\n"
                         "Insert New tape in drive, and Press any key to continue.."),
            std::string::npos)
      << console;
}

TEST_F(SpanningTest, NewTapeFailuresStopWithMinusOneAndLeaveTheHandleOpen) {
  struct {
    const char* op;
    int32_t error;
    std::string line;
    // Service calls up to and including the failing one: for OXLConnectToTape these are continue
    // block, disconnect, enumerate, connect, so 4. The key count is 0 only where the failure comes
    // before the prompt.
    size_t calls;
    int keys;
  } kCases[] = {
      {"OXLContinueBlock", 165, "OXLContinueBlock error, 165", 1, 0},
      {"OXLEnumTape", 154, "OXLEnumTape Error 154", 3, 1},
      {"OXLConnectToTape", 155, "OXL ConnecttoTape Error, 155", 4, 1},
      {"OXLFormatTape", 169, "OXLFormatTape Error, 169", 5, 1},
      {"OXLContinueSession", 156, "OXLContinueSession, Error 156", 6, 1},
  };
  for (const auto& k : kCases) {
    fake_.Reset();
    LogInit();
    keysRead = 0;
    fake_.SetResult(k.op, k.error);
    EXPECT_EQ(SpanToNewTape(7), -1) << k.op;
    EXPECT_EQ(LogLines().back(), k.line) << k.op;
    EXPECT_EQ(fake_.Calls().size(), k.calls) << k.op;
    // Recorded calls carry their arguments, as in "OXLEnumTape 0 1", so this matches the name as a
    // prefix. With the failing call last, no OXLCloseHandle can have followed it.
    EXPECT_EQ(fake_.Calls().back().rfind(k.op, 0), 0u) << k.op;
    EXPECT_EQ(keysRead, k.keys) << k.op;
  }
}

TEST_F(SpanningTest, NextTapeIsEnumeratedUntilItIsThere) {
  // Three failures are queued and the fourth attempt succeeds: four enumerations, three waits and
  // three error lines, but one key, because the prompt is not repeated.
  fake_.QueueResults("OXLEnumTape", {154, 154, 154});
  EXPECT_EQ(SpanToNextTape(7), 0);
  // The read side connects with 2 where the write side passes 1, and no format call may appear.
  EXPECT_EQ(fake_.Calls(),
            (std::vector<std::string>{"OXLDisconnectTape", "OXLEnumTape 0 1", "OXLEnumTape 0 1",
                                      "OXLEnumTape 0 1", "OXLEnumTape 0 1", "OXLConnectToTape 0 2",
                                      "OXLContinueSession 5"}));
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{"Continuation Block FOUND..", "OXLEnumTape Error 154",
                                      "OXLEnumTape Error 154", "OXLEnumTape Error 154"}));
  EXPECT_EQ(retryWaits, 3);
  EXPECT_EQ(keysRead, 1);
  EXPECT_NE(Console().find("Insert Next tape in drive, and Press any key to continue.."),
            std::string::npos);
}

TEST_F(SpanningTest, NextTapeFailures) {
  struct {
    const char* op;
    int32_t error;
    // The wait at which the console gives up; -1 is for the cases whose enumeration succeeds, so
    // that no wait takes place.
    int giveUpAt;
    std::string line;
  } kCases[] = {
      {"OXLEnumTape", 154, 2, "OXLEnumTape Error 154"},  // the operator gives up at the 2nd wait
      {"OXLConnectToTape", 155, -1, "OXL ConnecttoTape Error, 155"},
      {"OXLContinueSession", 156, -1, "OXLContinueSession, Error 156"},
  };
  for (const auto& k : kCases) {
    fake_.Reset();
    LogInit();
    retryWaits = 0;
    giveUpAfterWaits = k.giveUpAt;
    fake_.SetResult(k.op, k.error);
    EXPECT_EQ(SpanToNextTape(7), -1) << k.op;
    EXPECT_EQ(LogLines().back(), k.line) << k.op;
    EXPECT_EQ(fake_.Calls().back().rfind(k.op, 0), 0u) << k.op;
    EXPECT_TRUE(fake_.CallsNamed("OXLCloseHandle").empty()) << k.op;
  }
  // The counter restarts with each case, so this speaks for the last one, where the first
  // enumeration finds the tape.
  EXPECT_EQ(retryWaits, 0);
}

TEST_F(SpanningTest, EscGivesUpTheWaitForTheNextTape) {
  // The real console: any key continues after the prompt; Esc during the wait gives up.
  ChildRun run = RunInChild("k\x1b", [] {
    SetSpanConsole(nullptr);
    // The error is set for every enumeration, not queued once, so only Esc can end the loop.
    fakes::FakeOxl::Get().SetResult("OXLEnumTape", 154);
    int32_t result = SpanToNextTape(7);
    std::printf("[result %d, enumerations %zu]", result,
                fakes::FakeOxl::Get().CallsNamed("OXLEnumTape").size());
    return 0;
  });
  EXPECT_EQ(run.status, 0);
  // One enumeration means that Esc was seen during the first wait, before a second attempt.
  EXPECT_NE(run.out.find("continue..OXLEnumTape Error 154\n[result -1, enumerations 1]"),
            std::string::npos)
      << run.out;
}

}  // namespace
