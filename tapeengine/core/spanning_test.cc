// A session over three tape sets: 170 when the set is full, the continuation block, the session
// continued on freshly labelled tapes, and 163 at the continuation block on the read side.
#include <gtest/gtest.h>

#include <ctime>

#include "tapeengine/core/engine_testing.h"

namespace tapeengine {
namespace {

using namespace testing;

constexpr uint64_t kRecord = OXL_BLOCK_SIZE + sizeof(RecordHeader);

OXLFormatParams TestTapeParams(uint16_t session) {
  OXLFormatParams p{};
  p.formatMode = 2;
  std::strcpy(p.tapeName, "SPAN TEST TAPE");
  p.sessionNo = session;
  p.expirationDate = 1234567;
  return p;
}

// The write side's tape change after 170.
void SpanToNewTape(Engine& engine, Handle& h, uint16_t session) {
  ASSERT_EQ(h.ContinueBlock().code(), OXL_OK);
  ASSERT_EQ(h.DisconnectTape().code(), OXL_OK);
  ASSERT_EQ(h.EnumTape().code(), OXL_OK);
  ASSERT_EQ(h.ConnectToTape(OXL_CONNECT_WRITE, nullptr, nullptr).code(), OXL_OK);
  OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
  // Device 0 is the other RAID device: the connected tape set is what gets formatted.
  ASSERT_EQ(h.FormatTape(0, TestTapeParams(session), results).code(), OXL_OK);
  EXPECT_EQ(results[0].present, 1);
  ASSERT_EQ(h.ContinueSession(session).code(), OXL_OK);
  (void)engine;
}

struct SpanCase {
  const char* name;
  uint8_t level;
  uint64_t blocksPerCartridge;
  uint32_t blocksPerStream;
  std::vector<uint32_t> fullAt;  // tape-set block counts where 170 is expected
  uint16_t members = 2;          // of each RAID device
  uint16_t failedDrive = 0;      // fails before the read side, 0: none
};

TEST(SpanningTest, SessionOverThreeTapeSets) {
  const SpanCase cases[] = {
      {"striped", 0, 10, 25, {20, 40}},
      {"mirrored", 1, 20, 25, {20, 40}},
      // Two of every three units of a row are data, so a tape set holds two members' worth,
      // less the parity records' row maps and the session starts, and less the block that
      // one member has no room for (which member takes a block is decided when it is
      // appended, so every member keeps room for it): 37 blocks of 20-block cartridges.
      {"RAID 5 of 3", 5, 20, 40, {37, 74}, 3},
      // Its blocks on drive 5 come back from parity on every tape set; on the first its
      // streams start at block 0, on the later ones where the row maps say.
      {"RAID 5 of 3, read with a drive failed", 5, 20, 40, {37, 74}, 3, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The session goes to RGROUP1 (drives 3 and 4 of pairs); RAID device 0 is drives 1 and 2.
    std::vector<uint16_t> zero, one;
    for (uint16_t m = 1; m <= c.members; ++m) {
      zero.push_back(m);
      one.push_back(static_cast<uint16_t>(m + c.members));
    }
    EngineConfig config =
        SmallLibrary(dir.path(), c.level, zero, static_cast<uint16_t>(2 * c.members));
    config.raids.push_back({1, c.level, 64, one});
    // Room for the data records and the few control records.
    config.settings.cartridgeCapacity = c.blocksPerCartridge * kRecord + 4 * sizeof(RecordHeader);
    auto engine = OpenEngine(config);

    auto w = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE, "RGROUP1");
    int32_t session = 0;
    ASSERT_EQ(w->GotoNewSession(&session).code(), OXL_OK);
    uint16_t first = 0;
    ASSERT_EQ(w->StartSession(static_cast<uint16_t>(session), 2, &first).code(), OXL_OK);
    std::vector<uint32_t> fulls;
    uint32_t written = 0;
    for (uint32_t b = 0; b < c.blocksPerStream; ++b) {
      for (uint16_t s = 0; s < 2; ++s) {
        int32_t r = WritePattern(*w, static_cast<uint32_t>(session), s, b);
        if (r == OXL_E_TAPE_FULL) {
          fulls.push_back(written);
          // Every further block is refused until the tapes change.
          EXPECT_EQ(WritePattern(*w, static_cast<uint32_t>(session), 1 - s, b + 1),
                    OXL_E_TAPE_FULL);
          SpanToNewTape(*engine, *w, static_cast<uint16_t>(session));
          r = WritePattern(*w, static_cast<uint32_t>(session), s, b);
        }
        ASSERT_EQ(r, OXL_OK) << "stream " << s << " block " << b;
        ++written;
      }
    }
    ASSERT_EQ(w->EndSession().code(), OXL_OK);
    EXPECT_EQ(fulls, c.fullAt);
    OXLRAIDTapeInfo info{};
    ASSERT_EQ(engine->TapeInfo(1, &info).code(), OXL_OK);
    EXPECT_STREQ(info.tapeName, "SPAN TEST TAPE");
    EXPECT_EQ(info.sequence, 3);
    EXPECT_EQ(info.expirationDate, 1234567);
    ASSERT_EQ(engine->TapeInfo(0, &info).code(), OXL_OK);
    EXPECT_STREQ(info.tapeName, "BLANK");
    // The next session is numbered after the spanned one.
    int32_t next = 0;
    ASSERT_EQ(w->GotoNewSession(&next).code(), OXL_OK);
    EXPECT_EQ(next, session + 1);
    ASSERT_EQ(engine->CloseHandle(w->id()).code(), OXL_OK);

    // Read side: the library loads the first tapes of the session; two readers alternate.
    // `skip` (-1: none) is a stream left unread on the first tape set, taken up on the second
    // at `resumeAt`, the first block that one holds of it. next[s] ends as the block after
    // the last read of stream s; `continuations` gets the blocks read before each change and
    // `starts` the next block of stream 1 at each.
    if (c.failedDrive != 0) engine->SetDriveFailed(c.failedDrive, true);
    auto readThrough = [&](int skip, uint32_t resumeAt, uint32_t next[2],
                           std::vector<uint32_t>* continuations, std::vector<uint32_t>* starts) {
      auto r = Connect(engine.get(), OXL_ACCESS_READ, OXL_CONNECT_READ, "RGROUP1");
      ASSERT_EQ(r->GotoSession(static_cast<uint16_t>(session)).code(), OXL_OK);
      uint16_t table[2] = {0, 1};
      uint16_t total = 0;
      ASSERT_EQ(r->StartReadSession(static_cast<uint16_t>(session), 1, 2, table, &total).code(),
                OXL_OK);
      EXPECT_EQ(total, 2);
      uint32_t readTotal = 0;
      bool ended[2] = {false, false};
      bool firstSet = true;
      while (!ended[0] || !ended[1]) {
        bool atContinuation[2] = {false, false};
        for (uint16_t s = 0; s < 2; ++s) {
          if (firstSet && s == skip) {
            atContinuation[s] = true;
            next[s] = resumeAt;
          }
          while (!ended[s] && !atContinuation[s]) {
            int32_t got = ReadPattern(*r, static_cast<uint32_t>(session), s, next[s]);
            if (got == OXL_OK) {
              ++next[s];
              ++readTotal;
            } else if (got == OXL_E_CONTINUATION_BLOCK) {
              atContinuation[s] = true;
            } else {
              ASSERT_EQ(got, OXL_E_END_OF_STREAM) << "stream " << s << " block " << next[s];
              ended[s] = true;
            }
          }
        }
        if (atContinuation[0] || atContinuation[1]) {
          EXPECT_TRUE(atContinuation[0] && atContinuation[1]);
          continuations->push_back(readTotal);
          starts->push_back(next[1]);
          firstSet = false;
          ASSERT_EQ(r->CloseSession().code(), OXL_OK);
          ASSERT_EQ(r->DisconnectTape().code(), OXL_OK);
          ASSERT_EQ(r->EnumTape().code(), OXL_OK);
          ASSERT_EQ(r->ConnectToTape(OXL_CONNECT_READ, nullptr, nullptr).code(), OXL_OK);
          ASSERT_EQ(r->ContinueSession(static_cast<uint16_t>(session)).code(), OXL_OK);
        }
      }
      ASSERT_EQ(engine->CloseHandle(r->id()).code(), OXL_OK);
    };
    uint32_t next0[2] = {0, 0};
    std::vector<uint32_t> continuations, starts;
    readThrough(-1, 0, next0, &continuations, &starts);
    EXPECT_EQ(continuations, c.fullAt);
    EXPECT_EQ(next0[0], c.blocksPerStream);
    EXPECT_EQ(next0[1], c.blocksPerStream);
    EXPECT_EQ(engine->pool().FreeCount(), engine->pool().count());

    // Stream 1 left unread on the first tape set: the second takes it up at the first block
    // it holds of it, and every block from there comes back.
    ASSERT_EQ(starts.size(), 2u);
    uint32_t next1[2] = {0, 0};
    std::vector<uint32_t> continuations1, starts1;
    readThrough(1, starts[0], next1, &continuations1, &starts1);
    EXPECT_EQ(starts1, starts);
    EXPECT_EQ(next1[0], c.blocksPerStream);
    EXPECT_EQ(next1[1], c.blocksPerStream);
    EXPECT_EQ(engine->pool().FreeCount(), engine->pool().count());
  }
}

// A library of one drive whose cartridges hold three blocks, and a writer on it.
struct ThreeBlockTapes {
  explicit ThreeBlockTapes(uint32_t cartridgesPerMagazine = 4) {
    EngineConfig config = SmallLibrary(dir.path(), 0, {1});
    config.settings.cartridgeCapacity = 3 * kRecord + 4 * sizeof(RecordHeader);
    config.settings.cartridgesPerMagazine = cartridgesPerMagazine;
    engine = OpenEngine(config);
    w = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
  }
  // Session 1, stream 0: three blocks, and the fourth is refused with 170.
  void FillFirstTape() {
    int32_t session = 0;
    uint16_t first = 0;
    ASSERT_EQ(w->GotoNewSession(&session).code(), OXL_OK);
    ASSERT_EQ(session, 1);
    ASSERT_EQ(w->StartSession(1, 1, &first).code(), OXL_OK);
    for (uint32_t b = 0; b < 3; ++b) ASSERT_EQ(WritePattern(*w, 1, 0, b), OXL_OK);
    ASSERT_EQ(WritePattern(*w, 1, 0, 3), OXL_E_TAPE_FULL);
  }
  TempDir dir;
  std::unique_ptr<Engine> engine;
  std::shared_ptr<Handle> w;
};

TEST(SpanningTest, ReadSideEnumerationFailsWhenNoCartridgeContinuesTheSession) {
  ThreeBlockTapes t(2);
  ASSERT_NO_FATAL_FAILURE(t.FillFirstTape());
  auto& engine = t.engine;
  auto& w = t.w;
  ASSERT_EQ(w->ContinueBlock().code(), OXL_OK);
  ASSERT_EQ(w->DisconnectTape().code(), OXL_OK);
  // The writer stops there: no tape holds the rest of the session.
  ASSERT_EQ(w->ReleaseGroup().code(), OXL_OK);
  ASSERT_EQ(engine->CloseHandle(w->id()).code(), OXL_OK);

  auto r = Connect(engine.get(), OXL_ACCESS_READ, OXL_CONNECT_READ);
  ASSERT_EQ(r->GotoSession(1).code(), OXL_OK);
  uint16_t table = 0, total = 0;
  ASSERT_EQ(r->StartReadSession(1, 1, 1, &table, &total).code(), OXL_OK);
  for (uint32_t b = 0; b < 3; ++b) ASSERT_EQ(ReadPattern(*r, 1, 0, b), OXL_OK);
  EXPECT_EQ(ReadPattern(*r, 1, 0, 3), OXL_E_CONTINUATION_BLOCK);
  ASSERT_EQ(r->CloseSession().code(), OXL_OK);
  ASSERT_EQ(r->DisconnectTape().code(), OXL_OK);
  EXPECT_EQ(r->EnumTape().code(), OXL_E_NO_TAPE);
}

// One stream after the other, as the serial tests write: stream 1 is opened only on the
// second tape set. Reading goes on there with the session being read, whatever session number
// the reader gives (the test tools give the last one written), and a listed stream that
// begins there can be read; an unlisted one cannot.
TEST(SpanningTest, ListedStreamThatBeginsOnTheNextTapeSetIsReadThere) {
  struct {
    const char* name;
    std::vector<uint16_t> list;
    int32_t gotoStream1;
  } cases[] = {{"both listed", {0, 1}, OXL_OK}, {"stream 0 listed", {0}, OXL_E_NO_SUCH_STREAM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreeBlockTapes t;
    ASSERT_NO_FATAL_FAILURE(t.FillFirstTape());
    auto& engine = t.engine;
    auto& w = t.w;
    SpanToNewTape(*engine, *w, 1);
    ASSERT_EQ(WritePattern(*w, 1, 0, 3), OXL_OK);
    uint16_t stream = 0;
    ASSERT_EQ(w->GotoNewStream(&stream).code(), OXL_OK);
    ASSERT_EQ(stream, 1);
    for (uint32_t b = 0; b < 2; ++b) ASSERT_EQ(WritePattern(*w, 1, 1, b), OXL_OK);
    ASSERT_EQ(w->EndSession().code(), OXL_OK);
    ASSERT_EQ(engine->CloseHandle(w->id()).code(), OXL_OK);

    auto r = Connect(engine.get(), OXL_ACCESS_READ, OXL_CONNECT_READ);
    ASSERT_EQ(r->GotoSession(1).code(), OXL_OK);
    uint16_t total = 0;
    ASSERT_EQ(r->StartReadSession(1, static_cast<uint16_t>(c.list.size()), 1, c.list.data(), &total)
                  .code(),
              OXL_OK);
    for (uint32_t b = 0; b < 3; ++b) ASSERT_EQ(ReadPattern(*r, 1, 0, b), OXL_OK);
    ASSERT_EQ(ReadPattern(*r, 1, 0, 3), OXL_E_CONTINUATION_BLOCK);
    ASSERT_EQ(r->CloseSession().code(), OXL_OK);
    ASSERT_EQ(r->DisconnectTape().code(), OXL_OK);
    ASSERT_EQ(r->EnumTape().code(), OXL_OK);
    ASSERT_EQ(r->ConnectToTape(OXL_CONNECT_READ, nullptr, nullptr).code(), OXL_OK);
    ASSERT_EQ(r->ContinueSession(7).code(), OXL_OK);
    EXPECT_EQ(ReadPattern(*r, 1, 0, 3), OXL_OK);
    EXPECT_EQ(r->GotoStream(0, 1).code(), c.gotoStream1);
    if (c.gotoStream1 != OXL_OK) continue;
    for (uint32_t b = 0; b < 2; ++b) EXPECT_EQ(ReadPattern(*r, 1, 1, b), OXL_OK);
    void* buf = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(r->ReadBlock(&buf, &len, 1).code(), OXL_E_END_OF_STREAM);
  }
}

TEST(SpanningTest, WriteSideGoesOnOnlyWithTheSessionItWrote) {
  ThreeBlockTapes t;
  ASSERT_NO_FATAL_FAILURE(t.FillFirstTape());
  auto& w = t.w;
  ASSERT_EQ(w->ContinueBlock().code(), OXL_OK);
  ASSERT_EQ(w->DisconnectTape().code(), OXL_OK);
  ASSERT_EQ(w->EnumTape().code(), OXL_OK);
  ASSERT_EQ(w->ConnectToTape(OXL_CONNECT_WRITE, nullptr, nullptr).code(), OXL_OK);
  EXPECT_EQ(w->ContinueSession(2).code(), OXL_E_NO_SUCH_SESSION);
  EXPECT_EQ(w->ContinueSession(1).code(), OXL_OK);
}

}  // namespace
}  // namespace tapeengine
