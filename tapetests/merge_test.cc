// The merge test against the scripted fake tape service, with the group and session typed on
// standard input.
#include "tapetests/merge.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/console_script_testing.h"
#include "tests/fakes/fake_oxl.h"
#include "tests/temp_dir.h"
#include "toolbase/log.h"
#include "toolbase/run_config.h"

namespace {

using console_testing::kInputEnded;
using console_testing::ScriptedRun;
using Lines = std::vector<std::string>;

constexpr int kFailed = 255;  // -1 as the child's exit status

const Lines kBanner = {"*****************************************************************",
                       "*                      Merge TEST                               *",
                       "*****************************************************************"};

Lines Join(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The calls that open the read of session `session` of RGROUP0.
Lines Opening(int session, const std::string& group = "RGROUP0") {
  const std::string s = std::to_string(session);
  // Both 2s are read modes: OXL_ACCESS_READ for the group and OXL_CONNECT_READ for the tape. The
  // type of the group is asked for before it is selected.
  return {"OXLCreateHandle 1 Merge", "OXLGetGroupType " + group, "OXLSelectGroup " + group + " 2",
          "OXLEnumTape 0 1",         "OXLConnectToTape 0 2",     "OXLGotoSession " + s};
}

// The calls of one pass over `stream` that delivers `blocks` blocks before its failed read.
Lines Pass(int session, int stream, int blocks) {
  const std::string s = std::to_string(session);
  // A read session of the merge test holds exactly one stream, so the count is 1 and the list has
  // a single entry.
  Lines l = {"OXLStartReadSession " + s + " 1 1 [" + std::to_string(stream) + "]"};
  // Each delivered block is given back before the next read. Two blocks make seven calls: the
  // start, two pairs of read and release, the failed read and the end.
  for (int b = 0; b < blocks; ++b) {
    l.push_back("OXLRAIDReadBlockDaemon " + std::to_string(stream));
    l.push_back("OXLReleaseBuffers 1");
  }
  // The failed read delivers no block, so no release follows it.
  l.push_back("OXLRAIDReadBlockDaemon " + std::to_string(stream));
  l.push_back("OXLEndSession");
  return l;
}

// OXLEndSession is missing here because Pass already ends with it.
const Lines kClosing = {"OXLDisconnectTape", "OXLReleaseGroup", "OXLCloseHandle"};

class MergeTest : public testing::Test {
 protected:
  // Table tests call this again for each case, so it must put back everything a case can change:
  // the scripted results, the configuration and the log. Scripting comes after it, or the reset
  // would drop it.
  void SetUp() override {
    fake_.Reset();
    ResetTestConfig();
    std::snprintf(testConfig.serverName, sizeof testConfig.serverName, " ");
    testConfig.connectionKind = 1;
    // The start time line names this session, and Log drops the line by that text. The session
    // read is the one typed at the prompt, so the tests type other numbers to tell the two apart.
    testConfig.sessionNumber = 1;
    LogInit();
  }

  // Each stream delivers its count of blocks, then answers end of stream.
  void StreamsHold(std::map<uint32_t, int> blocks) {
    // The function keeps its own copy of the block counts and of what it has given so far, so the
    // counts run on across read sessions until StreamsHold is called again.
    fake_.SetBlockSource([blocks, given = std::map<uint32_t, int>()](
                             uint32_t stream, uint8_t* block) mutable -> int32_t {
      auto b = blocks.find(stream);
      // A stream not in the map ends at its first read, so an empty map makes every stream empty.
      if (b == blocks.end() || given[stream] >= b->second) return OXL_E_END_OF_STREAM;
      // The first byte numbers the blocks of a stream from '0'. The count goes up only for a
      // delivered block.
      block[0] = static_cast<uint8_t>('0' + given[stream]++);
      return 0;
    });
  }

  // The test runs in a child process, because input that runs out ends the program. The child's
  // calls are not seen by the fake in this process, so the second function hands them back.
  // Scripting has to be done before this call.
  ScriptedRun Run(const std::string& input) {
    return console_testing::RunScripted(
        input, [] { return MergeTapeTest() == 0 ? 0 : kFailed; },
        [] { return fakes::FakeOxl::Get().Calls(); });
  }

  // The lines of the newest log file (the child claimed it), without their CR LF and without
  // the start time line.
  static Lines Log() {
    std::string name;
    // The loop does not stop at the first file found: a table test leaves several logs in the same
    // directory, and the highest number is the newest. The numbers have two digits, so 7 gives
    // morvane07.log.
    for (int n = 0; n < 99; ++n) {
      char candidate[32];
      std::snprintf(candidate, sizeof candidate, "morvane%.2d.log", n);
      if (std::filesystem::exists(candidate)) name = candidate;
    }
    std::string text = TempWorkingDir::ReadFile(name);
    Lines lines;
    size_t start = 0;
    // Each step skips the two characters of the line end. Text after the last line end is not
    // returned.
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      std::string line = text.substr(start, end - start);
      if (line.rfind("Session 1, StartTime ", 0) == 0) continue;
      lines.push_back(line);
    }
    return lines;
  }

  // There is one fake for the whole process, so what a test scripts stays until the Reset in
  // SetUp.
  fakes::FakeOxl& fake_ = fakes::FakeOxl::Get();
  TempWorkingDir dir_;
};

TEST_F(MergeTest, ReadsEachStreamInAPassOfItsOwn) {
  fake_.script().totalStreams = 3;
  // The empty stream in the middle shows that a stream without blocks still gets its pass and does
  // not end the test early.
  StreamsHold({{0, 2}, {1, 0}, {2, 1}});
  ScriptedRun run = Run("RGROUP0\n9\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.calls, Join({Opening(9),
                             Pass(9, 0, 2),
                             {"OXLGotoSession 9"},
                             Pass(9, 1, 0),
                             {"OXLGotoSession 9"},
                             Pass(9, 2, 1),
                             kClosing}));
  // The first line says 0 remaining because the total is known only once the first read session
  // has started. It is then 3, and goes down by one with each pass.
  EXPECT_EQ(Log(), Join({kBanner,
                         {"Session:9 Stream:0 Stream Remaining:0",
                          "Session: 9 Total Streams: 3 current Stream:0", "First Pass remaining:3",
                          "OXLReadBlockDaemon Error: 161", "Session:9 Stream:1 Stream Remaining:2",
                          "Session: 9 Total Streams: 3 current Stream:1",
                          "OXLReadBlockDaemon Error: 161", "Session:9 Stream:2 Stream Remaining:1",
                          "Session: 9 Total Streams: 3 current Stream:2",
                          "OXLReadBlockDaemon Error: 161", "End of Merge test."}}));
  const std::string positioning = "Positioning Tape to Session 9....\n";
  // The typed answers are not echoed, so the two prompts and the positioning line follow each
  // other directly.
  EXPECT_NE(run.screen.find("GroupName: Session #? " + positioning), std::string::npos)
      << run.screen;
  size_t count = 0;
  // Moving on by one from each match keeps the same line from being found twice.
  for (size_t at = 0; (at = run.screen.find(positioning, at)) != std::string::npos; ++at) ++count;
  // The tape is positioned before each of the three passes, and not again after the last.
  EXPECT_EQ(count, 3u);
  // A mark after every read, the failed one too: 3 + 1 + 2.
  EXPECT_NE(run.screen.find("***OXLReadBlockDaemon Error: 161\n"), std::string::npos);
  EXPECT_NE(run.screen.find("First Pass remaining:3\n***OXL"), std::string::npos);
}

TEST_F(MergeTest, NoStreamsEndsAfterTheFirstPass) {
  fake_.script().totalStreams = 0;
  // Stream 0 could deliver five blocks, yet none is read: the total that the service gives
  // decides, not the blocks.
  StreamsHold({{0, 5}});
  // The prompts read word by word, so a blank between the answers serves as well as a new line.
  ScriptedRun run = Run("RGROUP0 9\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.calls,
            Join({Opening(9), {"OXLStartReadSession 9 1 1 [0]", "OXLEndSession"}, kClosing}));
  EXPECT_EQ(Log(), Join({kBanner,
                         {"Session:9 Stream:0 Stream Remaining:0",
                          "Session: 9 Total Streams: 0 current Stream:0", "First Pass remaining:0",
                          "End of Merge test."}}));
}

TEST_F(MergeTest, SessionTravelsInItsLow16Bits) {
  const struct {
    const char* typed;
    int session;
  } kCases[] = {{"65537", 1}, {"65536", 0}, {"-1", 65535}};
  // Only the remainder after 65536 is used: 65537 gives 1, 65536 gives 0 and -1 gives 65535.
  for (const auto& c : kCases) {
    SetUp();
    fake_.script().totalStreams = 1;
    StreamsHold({});
    ScriptedRun run = Run(std::string("RGROUP2\n") + c.typed + "\n");
    EXPECT_EQ(run.status, 0) << c.typed;
    EXPECT_EQ(run.calls, Join({Opening(c.session, "RGROUP2"), Pass(c.session, 0, 0), kClosing}))
        << c.typed;
  }
}

// An answer that is not a number reads no session: one line says so, the handle is closed and
// the test ends as a failed step does, before the group is even looked at.
TEST_F(MergeTest, ASessionAnswerThatIsNoNumberReadsNoSession) {
  // In the last answer the 5 is a word of its own; it must not be taken as the number once zq was
  // refused.
  for (const char* typed : {"abc", "-x", "zq 5"}) {
    SetUp();
    fake_.script().totalStreams = 1;
    StreamsHold({});
    ScriptedRun run = Run(std::string("RGROUP0\n") + typed + "\n");
    EXPECT_EQ(run.status, kFailed) << typed;
    EXPECT_EQ(run.calls, (Lines{"OXLCreateHandle 1 Merge", "OXLCloseHandle"})) << typed;
    EXPECT_NE(run.screen.find("Session #? No number was given for Session.\n"), std::string::npos)
        << typed << ": " << run.screen;
    // The message goes to the screen only, so the log holds nothing but the banner.
    EXPECT_EQ(Log(), kBanner) << typed;
  }
}

TEST_F(MergeTest, AFailedStepClosesOnlyTheHandle) {
  const struct {
    const char* name;
    std::function<void(fakes::FakeOxl&)> script;
    // Each list stops at the failing step and then has OXLCloseHandle alone, even where the group
    // was already selected or the tape connected.
    Lines calls;
    std::string logged;
  } kCases[] = {
      {"group type",
       [](fakes::FakeOxl& f) { f.SetResult("OXLGetGroupType", 152); },
       {"OXLCreateHandle 1 Merge", "OXLGetGroupType RGROUP0", "OXLCloseHandle"},
       "Get group type error:[RGROUP0], Error 152"},
      {"not a RAID group",
       [](fakes::FakeOxl& f) { f.script().groupType = 0; },
       {"OXLCreateHandle 1 Merge", "OXLGetGroupType RGROUP0", "OXLCloseHandle"},
       "Not RAID group error:[RGROUP0], Error 0"},
      {"select",
       [](fakes::FakeOxl& f) { f.SetResult("OXLSelectGroup", 153); },
       {"OXLCreateHandle 1 Merge", "OXLGetGroupType RGROUP0", "OXLSelectGroup RGROUP0 2",
        "OXLCloseHandle"},
       "Error Selecting GROUP, Error 153"},
      {"enumerate",
       [](fakes::FakeOxl& f) { f.SetResult("OXLEnumTape", 154); },
       {"OXLCreateHandle 1 Merge", "OXLGetGroupType RGROUP0", "OXLSelectGroup RGROUP0 2",
        "OXLEnumTape 0 1", "OXLCloseHandle"},
       "OXLEnumTape Error 154"},
      {"connect",
       [](fakes::FakeOxl& f) { f.SetResult("OXLConnectToTape", 164); },
       {"OXLCreateHandle 1 Merge", "OXLGetGroupType RGROUP0", "OXLSelectGroup RGROUP0 2",
        "OXLEnumTape 0 1", "OXLConnectToTape 0 2", "OXLCloseHandle"},
       "OXL ConnecttoTape Error, 164"},
      {"first positioning", [](fakes::FakeOxl& f) { f.SetResult("OXLGotoSession", 156); },
       Join({Opening(4), {"OXLCloseHandle"}}), "OXLGototSession, Error, 156"},
      {"read session", [](fakes::FakeOxl& f) { f.SetResult("OXLStartReadSession", 158); },
       Join({Opening(4), {"OXLStartReadSession 4 1 1 [0]", "OXLCloseHandle"}}),
       "OXLStartSession Error 158"},
      {"positioning between passes",
       [](fakes::FakeOxl& f) {
         // With a single stream the test would end after its first pass and never position the
         // tape again.
         f.script().totalStreams = 2;
         // The first positioning succeeds and the second, after the pass over stream 0, fails.
         f.QueueResults("OXLGotoSession", {0, 156});
       },
       Join({Opening(4), Pass(4, 0, 0), {"OXLGotoSession 4", "OXLCloseHandle"}}),
       "OXLGototSession, Error, 156"},
  };
  for (const auto& c : kCases) {
    SetUp();
    StreamsHold({});
    c.script(fake_);
    ScriptedRun run = Run("RGROUP0\n4\n");
    EXPECT_EQ(run.status, kFailed) << c.name;
    EXPECT_EQ(run.calls, c.calls) << c.name;
    const Lines log = Log();
    // Calling back on an empty vector is undefined, so an empty log has to stop the test here.
    ASSERT_FALSE(log.empty()) << c.name;
    EXPECT_EQ(log.back(), c.logged) << c.name;
  }
}

TEST_F(MergeTest, AnyTypeButZeroIsReadAndLongNamesKeep15Characters) {
  // Only type 0 is refused, so any other number will do here.
  fake_.script().groupType = 3;
  fake_.script().totalStreams = 1;
  StreamsHold({});
  // The name has 20 letters; A to O are kept and PQRST is dropped. Were the rest left in the
  // input, it would answer the session prompt and be refused as no number.
  ScriptedRun run = Run("ABCDEFGHIJKLMNOPQRST\n2\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.calls, Join({Opening(2, "ABCDEFGHIJKLMNO"), Pass(2, 0, 0), kClosing}));
}

TEST_F(MergeTest, NoHandleNoQuestions) {
  fake_.SetResult("OXLCreateHandle", 171);
  // With no input at all, reaching a prompt would end the child with kInputEnded, so kFailed shows
  // that nothing was asked.
  ScriptedRun run = Run("");
  EXPECT_EQ(run.status, kFailed);
  EXPECT_EQ(run.calls, (Lines{"OXLCreateHandle 1 Merge"}));
  // The error is logged in decimal and in hex: 171 is 0xab.
  EXPECT_EQ(Log().back(), "Error Creating OXLHandle, 171,0xab");
  EXPECT_EQ(run.screen.find("GroupName"), std::string::npos);
}

TEST_F(MergeTest, EndOfInputClosesTheHandle) {
  // The first input ends at the group prompt and the second at the session prompt. Both come
  // before the first call on the group, so the expected calls are the same.
  for (const char* input : {"", "RGROUP0\n"}) {
    SetUp();
    ScriptedRun run = Run(input);
    EXPECT_EQ(run.status, kInputEnded) << input;
    EXPECT_EQ(run.calls, (Lines{"OXLCreateHandle 1 Merge", "OXLCloseHandle"})) << input;
  }
}

// The merge test only reads: the end of each of its read sessions is not looked at, so one
// that fails changes neither its calls nor its log nor its result.
TEST_F(MergeTest, FailedEndsOfItsReadSessionsAreNotLookedAt) {
  fake_.script().totalStreams = 2;
  // SetResult holds for every call, so the ends of both passes fail, unlike a queued result, which
  // serves once.
  fake_.SetResult("OXLEndSession", OXL_E_IO);
  StreamsHold({{0, 1}, {1, 0}});
  ScriptedRun run = Run("RGROUP0\n9\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.calls,
            Join({Opening(9), Pass(9, 0, 1), {"OXLGotoSession 9"}, Pass(9, 1, 0), kClosing}));
  EXPECT_EQ(Log(), Join({kBanner,
                         {"Session:9 Stream:0 Stream Remaining:0",
                          "Session: 9 Total Streams: 2 current Stream:0", "First Pass remaining:2",
                          "OXLReadBlockDaemon Error: 161", "Session:9 Stream:1 Stream Remaining:1",
                          "Session: 9 Total Streams: 2 current Stream:1",
                          "OXLReadBlockDaemon Error: 161", "End of Merge test."}}));
}

}  // namespace
