// A block write in two steps (the daemon answers between them): the room a pending write
// reserved is not given to another stream, the handle's operations wait for the pending write,
// and the block is in the session once the write finishes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tapeengine/core/engine_testing.h"

namespace tapeengine {
namespace {

using namespace testing;

constexpr uint64_t kRecord = OXL_BLOCK_SIZE + sizeof(RecordHeader);

// A write session of `streams` streams on RAID device 0 of `level` over `members`, whose
// cartridges have room for `blocks` blocks.
struct Writing {
  Writing(uint8_t level, std::vector<uint16_t> members, uint64_t blocks, uint16_t streams) {
    const size_t drives = members.size();
    EngineConfig config = SmallLibrary(dir.path(), level, std::move(members));
    // Room for the blocks and the control records of two sessions, less than a block more.
    config.settings.cartridgeCapacity =
        blocks * kRecord + 2 * (kStartRecord + EndRecord(streams, drives));
    engine = OpenEngine(config);
    h = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
    int32_t number = 0;
    EXPECT_EQ(h->GotoNewSession(&number).code(), OXL_OK);
    session = static_cast<uint16_t>(number);
    uint16_t first = 0;
    EXPECT_EQ(h->StartSession(session, streams, &first).code(), OXL_OK);
  }
  TempDir dir;
  std::unique_ptr<Engine> engine;
  std::shared_ptr<Handle> h;
  uint16_t session = 0;
};

TEST(WriteStepsTest, APendingWriteKeepsItsRoomAndHoldsOffTheSessionEnd) {
  // One drive: every block goes to the same cartridge, which has room for three.
  Writing w(0, {1}, 3, 2);
  auto& h = w.h;
  const uint16_t session = w.session;
  ASSERT_EQ(WritePattern(*h, session, 0, 0), OXL_OK);
  ASSERT_EQ(WritePattern(*h, session, 0, 1), OXL_OK);

  void* buf = nullptr;
  ASSERT_EQ(h->GetFreeBuffer(&buf).code(), OXL_OK);
  FillBlock(static_cast<uint8_t*>(buf), OXL_BLOCK_SIZE, session, 0, 2);
  Handle::PendingWrite pending;
  ASSERT_EQ(h->BeginWrite(buf, 0, &pending).code(), OXL_OK);

  // The last room belongs to the pending block.
  EXPECT_EQ(WritePattern(*h, session, 1, 0), OXL_E_TAPE_FULL);

  std::atomic<bool> ended{false};
  std::atomic<int32_t> endCode{-1};
  std::thread end([&] {
    endCode = h->EndSession().code();
    ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ended.load()) << "the session ended under a pending write";
  EXPECT_EQ(h->FinishWrite(&pending).code(), OXL_OK);
  end.join();
  EXPECT_EQ(endCode.load(), OXL_OK);
  ASSERT_EQ(h->DisconnectTape().code(), OXL_OK);

  ASSERT_EQ(h->EnumTape().code(), OXL_OK);
  ASSERT_EQ(h->ConnectToTape(OXL_CONNECT_READ, nullptr, nullptr).code(), OXL_OK);
  ASSERT_EQ(h->GotoSession(session).code(), OXL_OK);
  const uint16_t table[2] = {0, 1};
  uint16_t total = 0;
  ASSERT_EQ(h->StartReadSession(session, 1, 2, table, &total).code(), OXL_OK);
  for (uint32_t b = 0; b < 3; ++b) EXPECT_EQ(ReadPattern(*h, session, 0, b), OXL_OK) << b;
  void* none = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(h->ReadBlock(&none, &length, 0).code(), OXL_E_END_OF_STREAM);
  EXPECT_EQ(h->ReadBlock(&none, &length, 1).code(), OXL_E_END_OF_STREAM);
}

TEST(WriteStepsTest, AFailedBeginGivesTheBufferBackAndReservesNothing) {
  Writing w(1, {1, 2}, 1, 1);
  auto& h = w.h;
  const uint16_t session = w.session;
  const uint32_t held = h->held();

  void* buf = nullptr;
  ASSERT_EQ(h->GetFreeBuffer(&buf).code(), OXL_OK);
  Handle::PendingWrite pending;
  EXPECT_EQ(h->BeginWrite(buf, 5, &pending).code(), OXL_E_NO_SUCH_STREAM);
  EXPECT_EQ(h->held(), held);
  EXPECT_FALSE(pending.handleLock.owns_lock());
  EXPECT_FALSE(pending.streamLock.owns_lock());
  // Nothing was reserved: the one block that fits still goes on both mirrors.
  EXPECT_EQ(WritePattern(*h, session, 0, 0), OXL_OK);
  EXPECT_EQ(WritePattern(*h, session, 0, 1), OXL_E_TAPE_FULL);
  // Written out at the session end, every buffer is back.
  EXPECT_EQ(h->EndSession().code(), OXL_OK);
  EXPECT_EQ(w.engine->pool().count() - w.engine->pool().FreeCount(), 0u) << "a buffer was kept";
}

// One block written with the room reserved ahead for it.
int32_t WriteAhead(Handle& h, uint32_t session, uint16_t stream, uint32_t block) {
  void* buf = nullptr;
  if (Status s = h.GetFreeBuffer(&buf); !s.ok()) return s.code();
  FillBlock(static_cast<uint8_t*>(buf), OXL_BLOCK_SIZE, session, stream, block);
  Handle::PendingWrite pending;
  if (Status s = h.BeginAheadWrite(buf, stream, &pending); !s.ok()) return s.code();
  return h.FinishWrite(&pending).code();
}

// Connects the tape set for reading and reads `blocks[s]` blocks of each stream s, then the end.
void ExpectStreams(Handle& h, uint16_t session, const std::vector<uint32_t>& blocks) {
  ASSERT_EQ(h.DisconnectTape().code(), OXL_OK);
  ASSERT_EQ(h.EnumTape().code(), OXL_OK);
  ASSERT_EQ(h.ConnectToTape(OXL_CONNECT_READ, nullptr, nullptr).code(), OXL_OK);
  std::mt19937 rng(7);
  ReadConcurrent(h, session, blocks, rng);
}

struct AheadCase {
  const char* name;
  uint8_t level;
  std::vector<uint16_t> members;
};

class AheadTest : public ::testing::TestWithParam<AheadCase> {};

// Room reserved ahead for a stream is its own: another stream fills the tape set around it,
// and the blocks it was kept for are still taken after the tape set filled up.
TEST_P(AheadTest, ReservedRoomIsKeptForItsStreamUntilSpent) {
  const AheadCase& c = GetParam();
  Writing w(c.level, c.members, 6, 2);
  Handle& h = *w.h;
  const uint16_t session = w.session;
  ASSERT_EQ(h.ReserveAhead(0, 2, 3), OXL_OK);
  // Four blocks of room are left: two more ahead with three besides do not fit.
  EXPECT_EQ(h.ReserveAhead(0, 2, 3), OXL_E_TAPE_FULL);
  uint32_t written = 0;
  while (WritePattern(h, session, 1, written) == OXL_OK) ++written;
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(WriteAhead(h, session, 0, 0), OXL_OK);
  EXPECT_EQ(WriteAhead(h, session, 0, 1), OXL_OK);
  EXPECT_EQ(WritePattern(h, session, 0, 2), OXL_E_TAPE_FULL);
  ASSERT_EQ(h.EndSession().code(), OXL_OK);
  ExpectStreams(h, session, {2, 4});
}

// What is not spent goes back: released room, and the room of an ahead write that was refused.
TEST_P(AheadTest, UnspentRoomGoesBack) {
  const AheadCase& c = GetParam();
  Writing w(c.level, c.members, 6, 1);
  Handle& h = *w.h;
  const uint16_t session = w.session;
  EXPECT_EQ(h.ReserveAhead(1, 1, 0), OXL_E_SEQUENCE) << "room reserved for a stream not open";
  ASSERT_EQ(h.ReserveAhead(0, 3, 0), OXL_OK);
  h.ReleaseAhead(2);
  EXPECT_EQ(WriteAhead(h, session, 5, 0), OXL_E_NO_SUCH_STREAM);
  uint32_t written = 0;
  while (WritePattern(h, session, 0, written) == OXL_OK) ++written;
  EXPECT_EQ(written, 6u);
  EXPECT_NE(h.ReserveAhead(0, 1, 0), OXL_OK) << "room reserved on a full tape set";
  ASSERT_EQ(h.EndSession().code(), OXL_OK);
  EXPECT_EQ(h.ReserveAhead(0, 1, 0), OXL_E_SEQUENCE) << "room reserved with no write session";
  ExpectStreams(h, session, {6});
  EXPECT_EQ(w.engine->pool().count() - w.engine->pool().FreeCount(), 0u) << "a buffer was kept";
}

// Room reserved ahead and not spent ends with the write session that it was for (a caller
// that forgot it leaves the next session all the room).
TEST_P(AheadTest, ReservedRoomEndsWithItsSession) {
  const AheadCase& c = GetParam();
  Writing w(c.level, c.members, 6, 1);
  Handle& h = *w.h;
  ASSERT_EQ(h.ReserveAhead(0, 3, 0), OXL_OK);
  ASSERT_EQ(h.EndSession().code(), OXL_OK);
  int32_t number = 0;
  uint16_t first = 0;
  ASSERT_EQ(h.GotoNewSession(&number).code(), OXL_OK);
  const auto session = static_cast<uint16_t>(number);
  ASSERT_EQ(h.StartSession(session, 1, &first).code(), OXL_OK);
  uint32_t written = 0;
  while (WritePattern(h, session, 0, written) == OXL_OK) ++written;
  EXPECT_EQ(written, 6u);
  ASSERT_EQ(h.EndSession().code(), OXL_OK);
  ExpectStreams(h, session, {6});
}

INSTANTIATE_TEST_SUITE_P(Engine, AheadTest,
                         ::testing::Values(AheadCase{"OneDrive", 0, {1}},
                                           AheadCase{"Mirror", 1, {1, 2}}),
                         [](const ::testing::TestParamInfo<AheadCase>& i) { return i.param.name; });

}  // namespace
}  // namespace tapeengine
