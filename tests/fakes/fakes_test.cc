/*
 * Checks the two fakes by calling the C functions as a tool would and comparing results, out
 * values and the record of calls with what was scripted. Scripts and records outlast a test, so
 * each test resets its fake first. One test runs the block calls from eight threads to check that
 * no buffer is lost.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fakes/fake_ostrane.h"
#include "tests/fakes/fake_oxl.h"

namespace {

TEST(FakeOxl, QueuedResultsComeFirstThenTheDefault) {
  fakes::FakeOxl& f = fakes::FakeOxl::Get();
  f.Reset();
  f.SetResult("OXLEnumTape", 154);
  f.QueueResults("OXLEnumTape", {0, 5});
  OXLTapeEnumRecord rec{};
  rec.word1 = 1;
  EXPECT_EQ(OXLEnumTape(1, &rec), 0);
  EXPECT_EQ(OXLEnumTape(1, &rec), 5);
  EXPECT_EQ(OXLEnumTape(1, &rec), 154);
  EXPECT_EQ(f.Calls(), (std::vector<std::string>{"OXLEnumTape 0 1", "OXLEnumTape 0 1",
                                                 "OXLEnumTape 0 1"}));
}

TEST(FakeOxl, OutValuesAreWrittenOnlyOnSuccess) {
  fakes::FakeOxl& f = fakes::FakeOxl::Get();
  f.Reset();
  f.script().newSessions = {41};
  // The 9 must leave session at 41 without advancing the counter; the third call falls back to the
  // default 0.
  f.QueueResults("OXLGotoNewSession", {0, 9});
  int32_t session = -5;
  EXPECT_EQ(OXLGotoNewSession(1, &session), 0);
  EXPECT_EQ(session, 41);
  EXPECT_EQ(OXLGotoNewSession(1, &session), 9);
  EXPECT_EQ(session, 41);
  EXPECT_EQ(OXLGotoNewSession(1, &session), 0);
  EXPECT_EQ(session, 1);  // the queue is empty: counting starts at nextSession
}

TEST(FakeOxl, BlockCallsFromManyThreadsKeepEveryBuffer) {
  fakes::FakeOxl& f = fakes::FakeOxl::Get();
  f.Reset();
  f.SetBlockSource([](uint32_t stream, uint8_t* block) {
    // Marks the block with its stream, so a thread that got another stream's block would notice.
    block[0] = static_cast<uint8_t>(stream);
    return 0;
  });
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        void* b = nullptr;
        ASSERT_EQ(OXLGetFreeBuffers(1, &b, 1, nullptr), 0);
        ASSERT_EQ(OXLRAIDWriteBlockDaemon(1, b, t), 0);
        ASSERT_EQ(OXLRAIDReadBlockDaemon(1, &b, nullptr, t), 0);
        ASSERT_EQ(static_cast<uint8_t*>(b)[0], t);
        ASSERT_EQ(OXLReleaseBuffers(1, b, 1), 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each round returns one buffer by writing and one by releasing. A thread holds one at a time,
  // so at most 8 of the 64 are out.
  EXPECT_EQ(f.BuffersOutstanding(), 0);
  EXPECT_EQ(f.CallsNamed("OXLRAIDWriteBlockDaemon").size(), 8u * 500u);
}

TEST(FakeOxl, ReleasingAForeignBufferIsRefused) {
  fakes::FakeOxl::Get().Reset();
  // Its address is not in out_, and the scripted result is 0, so the refusal comes from the buffer
  // check.
  char foreign[16];
  EXPECT_EQ(OXLReleaseBuffers(1, foreign, 1), OXL_E_BAD_BUFFER);
}

TEST(FakeOstrane, RecordsCallsWithArgumentsAndScriptedResults) {
  fakes::FakeOstrane& f = fakes::FakeOstrane::Get();
  f.Reset();
  f.QueueResults("OstraneAssignDevice", {0x301});
  uint16_t raid = 0;
  f.script().createdRaids = {3};
  EXPECT_EQ(OstraneCreateRaid(1, 0, &raid), 0);
  EXPECT_EQ(raid, 3);
  EXPECT_EQ(OstraneAssignDevice(3, 2, 1), 0x301);
  EXPECT_EQ(OstraneAssignDevice(3, 2, 0), 0);
  OstraneRaidInfo info{};
  // Creating raid 3 does not add it to the scripted raids, so asking for it still fails.
  EXPECT_EQ(OstraneGetRaidInfo(3, &info), OSTRANE_E_NO_SUCH_RAID);
  EXPECT_EQ(f.Calls(), (std::vector<std::string>{"OstraneCreateRaid 1 0",
                                                 "OstraneAssignDevice 3 2 1",
                                                 "OstraneAssignDevice 3 2 0",
                                                 "OstraneGetRaidInfo 3"}));
}

}  // namespace
