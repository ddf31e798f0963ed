// Sessions and streams on one tape set: numbering, interleaved writes of 1 to 16 streams read
// back in the concurrent and the sequential form, and the errors of order and mode.
#include <gtest/gtest.h>

#include <random>

#include "tapeengine/core/engine_testing.h"

namespace tapeengine {
namespace {

using namespace testing;

// Writes `counts[s]` blocks to each stream s of a new session, picking the stream of each next
// block at random; returns the session number.
uint16_t WriteSession(Handle& h, const std::vector<uint32_t>& counts, std::mt19937& rng) {
  int32_t session = 0;
  EXPECT_EQ(h.GotoNewSession(&session).code(), OXL_OK);
  // Preset to a value no new session should give, so the check below shows that StartSession wrote
  // it.
  uint16_t first = 99;
  EXPECT_EQ(
      h.StartSession(static_cast<uint16_t>(session), static_cast<uint16_t>(counts.size()), &first)
          .code(),
      OXL_OK);
  EXPECT_EQ(first, 0);
  std::vector<uint32_t> written(counts.size(), 0);
  // The streams that still want blocks. A stream with a count of 0 must stay out: its written
  // count would go from 0 to 1 and never equal 0, and the loop would not end.
  std::vector<uint16_t> open;
  for (uint16_t s = 0; s < counts.size(); ++s) {
    if (counts[s] > 0) open.push_back(s);
  }
  while (!open.empty()) {
    size_t i = rng() % open.size();
    uint16_t s = open[i];
    EXPECT_EQ(WritePattern(h, static_cast<uint32_t>(session), s, written[s]), OXL_OK);
    // A stream leaves the list with its last block. Counts {2, 0, 1} start with streams 0 and 2
    // open and end after three writes in some random order, each stream's own blocks still
    // ascending.
    if (++written[s] == counts[s]) open.erase(open.begin() + static_cast<long>(i));
  }
  EXPECT_EQ(h.EndSession().code(), OXL_OK);
  return static_cast<uint16_t>(session);
}

// Reads the whole session through one read session, finishing each stream before moving to the
// next. Counts must be those the session was written with, as they decide where the end of each
// stream is expected.
void ReadSequential(Handle& h, uint16_t session, const std::vector<uint32_t>& counts) {
  ASSERT_EQ(h.GotoSession(session).code(), OXL_OK);
  // Streams in reverse order, to show that positioning really moves.
  std::vector<uint16_t> table;
  // Counts down from the size and pushes s - 1, so the unsigned index never passes below zero;
  // three streams give 2, 1, 0.
  for (size_t s = counts.size(); s > 0; --s) table.push_back(static_cast<uint16_t>(s - 1));
  uint16_t total = 0;
  ASSERT_EQ(
      h.StartReadSession(session, static_cast<uint16_t>(table.size()), 1, table.data(), &total)
          .code(),
      OXL_OK);
  for (size_t i = 0; i < table.size(); ++i) {
    // The first stream in the table is current once the read session starts, so only later ones
    // need a move, which names the stream left and the stream wanted.
    if (i > 0) {
      ASSERT_EQ(h.GotoStream(table[i - 1], table[i]).code(), OXL_OK);
    }
    for (uint32_t b = 0; b < counts[table[i]]; ++b) {
      ASSERT_EQ(ReadPattern(h, session, table[i], b), OXL_OK);
    }
    // A stream without blocks gets here at once and must report its end in the same way as one
    // read through.
    EXPECT_EQ(ReadPattern(h, session, table[i], 0), OXL_E_END_OF_STREAM);
  }
  EXPECT_EQ(h.EndSession().code(), OXL_OK);
}

// One library layout and load. In the cases below level 0 is striped and level 1 mirrored, and
// members lists the drives of the group.
struct InterleaveCase {
  const char* name;
  uint8_t level;
  std::vector<uint16_t> members;
  uint16_t streams;
  bool compression;
};

// Each case writes two sessions through one handle, closes it, and reads both back through a new
// handle, first concurrently and then stream by stream.
TEST(SessionTest, InterleavedStreamsReadBackInBothForms) {
  const InterleaveCase cases[] = {
      {"one stream, one drive", 0, {1}, 1, false},
      {"striped, 2 streams", 0, {1, 2}, 2, false},
      {"striped over 3, 5 streams", 0, {1, 2, 3}, 5, false},
      {"striped, 16 streams", 0, {1, 2}, 16, false},
      {"mirrored, 3 streams", 1, {1, 2}, 3, false},
      {"mirrored, 16 streams, compressed", 1, {1, 2}, 16, true},
      {"striped, 7 streams, compressed", 0, {1, 2}, 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EngineConfig config = SmallLibrary(dir.path(), c.level, c.members);
    config.settings.compressionDefault = c.compression;
    auto engine = OpenEngine(config);
    // The seed comes from the case alone, so a failing case repeats with the same counts and
    // order: two striped streams give 2 * 31 + 0 = 62.
    std::mt19937 rng(static_cast<unsigned>(c.streams * 31 + c.level));
    auto w = Connect(engine.get(), OXL_ACCESS_VERIFY, OXL_CONNECT_WRITE);
    std::vector<std::vector<uint32_t>> sessions;
    for (int s = 0; s < 2; ++s) {
      std::vector<uint32_t> counts(c.streams);
      for (auto& n : counts) n = rng() % 24;  // streams without blocks too
      EXPECT_EQ(WriteSession(*w, counts, rng), s + 1);
      sessions.push_back(counts);
    }
    ASSERT_EQ(engine->CloseHandle(w->id()).code(), OXL_OK);

    auto r = Connect(engine.get(), OXL_ACCESS_READ, OXL_CONNECT_READ);
    for (uint16_t s = 0; s < 2; ++s) {
      ReadConcurrent(*r, static_cast<uint16_t>(s + 1), sessions[s], rng);
      ReadSequential(*r, static_cast<uint16_t>(s + 1), sessions[s]);
    }
    // The reader's handle is still open here, so a full pool means that the reads returned their
    // buffers themselves and did not rely on the handle's closing.
    EXPECT_EQ(engine->pool().FreeCount(), engine->pool().count());
  }
}

// Builds a session whose stream s holds s blocks, then a session without streams, and checks the
// numbers given out while writing and the totals and errors seen while reading.
TEST(SessionTest, NumbersOfSessionsAndStreams) {
  TempDir dir;
  auto engine = OpenEngine(SmallLibrary(dir.path(), 0, {1, 2}));
  auto h = Connect(engine.get(), OXL_ACCESS_VERIFY, OXL_CONNECT_WRITE);
  int32_t session = 0;
  ASSERT_EQ(h->GotoNewSession(&session).code(), OXL_OK);
  EXPECT_EQ(session, 1);
  uint16_t first = 9;
  // Only the number just handed out can be started; the refusal leaves session 1 ready for the
  // next call.
  EXPECT_EQ(h->StartSession(2, 3, &first).code(), OXL_E_NO_SUCH_SESSION);
  ASSERT_EQ(h->StartSession(1, 3, &first).code(), OXL_OK);
  EXPECT_EQ(first, 0);
  // Streams opened at the start that nobody took come first, then new numbers.
  ASSERT_EQ(WritePattern(*h, 1, 2, 0), OXL_OK);
  uint16_t next = 0;
  // Stream 0 was returned by StartSession and stream 2 was taken by the write above, so 1 is the
  // one left over. The call after it finds none and adds 3.
  ASSERT_EQ(h->GotoNewStream(&next).code(), OXL_OK);
  EXPECT_EQ(next, 1);
  ASSERT_EQ(h->GotoNewStream(&next).code(), OXL_OK);
  EXPECT_EQ(next, 3);
  EXPECT_EQ(WritePattern(*h, 1, 4, 0), OXL_E_NO_SUCH_STREAM);
  for (uint16_t s = 0; s < 4; ++s) {
    // Stream 2 already has block 0, so there the comparison yields 1 and the loop starts at block
    // 1; the others start at 0.
    for (uint32_t b = s == 2; b < s; ++b) ASSERT_EQ(WritePattern(*h, 1, s, b), OXL_OK);
  }
  ASSERT_EQ(h->EndSession().code(), OXL_OK);
  ASSERT_EQ(h->GotoNewSession(&session).code(), OXL_OK);
  EXPECT_EQ(session, 2);
  ASSERT_EQ(h->StartSession(2, 0, &first).code(), OXL_OK);
  ASSERT_EQ(h->EndSession().code(), OXL_OK);
  ASSERT_EQ(h->DisconnectTape().code(), OXL_OK);

  // Stream by stream in read sessions of their own, each read until a read fails.
  ASSERT_EQ(h->EnumTape().code(), OXL_OK);
  ASSERT_EQ(h->ConnectToTape(OXL_CONNECT_READ, nullptr, nullptr).code(), OXL_OK);
  for (uint16_t s = 0; s < 4; ++s) {
    ASSERT_EQ(h->GotoSession(1).code(), OXL_OK);
    uint16_t total = 0;
    ASSERT_EQ(h->StartReadSession(1, 1, 1, &s, &total).code(), OXL_OK);
    EXPECT_EQ(total, 4);
    // The other stream exists in the session but is not in this read session's table; for s = 3 it
    // is stream 0. The refused read must not use up a block, as the loop below still expects block
    // 0 first.
    EXPECT_EQ(ReadPattern(*h, 1, static_cast<uint16_t>((s + 1) % 4), 0), OXL_E_NO_SUCH_STREAM);
    for (uint32_t b = 0; b < s; ++b) ASSERT_EQ(ReadPattern(*h, 1, s, b), OXL_OK);
    EXPECT_EQ(ReadPattern(*h, 1, s, 0), OXL_E_END_OF_STREAM);
    ASSERT_EQ(h->EndSession().code(), OXL_OK);
  }
  ASSERT_EQ(h->GotoSession(2).code(), OXL_OK);
  // The total is preset to 9 to show that 0 is really written. Starting with stream 0 in the table
  // succeeds although the session has no streams; the error comes with the read.
  uint16_t total = 9, zero = 0;
  ASSERT_EQ(h->StartReadSession(2, 1, 1, &zero, &total).code(), OXL_OK);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(ReadPattern(*h, 2, 0, 0), OXL_E_NO_SUCH_STREAM);
  ASSERT_EQ(h->EndSession().code(), OXL_OK);
  EXPECT_EQ(h->GotoSession(3).code(), OXL_E_NO_SUCH_SESSION);
}

// Two handles compete for one group, then one of them tries calls too early and buffers it may not
// use. The steps build on each other: each refusal must leave the state that the following success
// needs.
TEST(SessionTest, ErrorsOfOrderModeAndBuffers) {
  TempDir dir;
  EngineConfig config = SmallLibrary(dir.path(), 0, {1, 2});
  // Small enough for the third GetFreeBuffer below to hit the quota.
  config.settings.buffersPerHandle = 2;
  auto engine = OpenEngine(config);
  uint32_t id = 0, other = 0;
  ASSERT_TRUE(engine->CreateHandle(OXL_OPEN_SESSION, "TEST", &id).ok());
  ASSERT_TRUE(engine->CreateHandle(OXL_OPEN_SESSION, "Merge", &other).ok());
  auto h = engine->FindHandle(id);
  auto o = engine->FindHandle(other);
  int32_t session = 0;

  EXPECT_EQ(h->SelectGroup("RGROUP7", OXL_ACCESS_BACKUP).code(), OXL_E_NO_SUCH_GROUP);
  EXPECT_EQ(h->SelectGroup("GROUP0", OXL_ACCESS_BACKUP).code(), OXL_E_NO_SUCH_GROUP);
  EXPECT_EQ(h->EnumTape().code(), OXL_E_SEQUENCE);
  ASSERT_EQ(h->SelectGroup("RGROUP0", OXL_ACCESS_READ).code(), OXL_OK);
  // Holding the group for reading is enough to keep a backup out; further down the roles are
  // swapped and the reader is refused.
  EXPECT_EQ(o->SelectGroup("RGROUP0", OXL_ACCESS_BACKUP).code(), OXL_E_GROUP_BUSY);
  ASSERT_EQ(h->EnumTape().code(), OXL_OK);
  // The access chosen with SelectGroup limits the connection: a group selected for reading cannot
  // be connected for writing, but the same handle can still connect for reading.
  EXPECT_EQ(h->ConnectToTape(OXL_CONNECT_WRITE, nullptr, nullptr).code(), OXL_E_WRONG_MODE);
  ASSERT_EQ(h->ConnectToTape(OXL_CONNECT_READ, nullptr, nullptr).code(), OXL_OK);
  EXPECT_EQ(h->GotoNewSession(&session).code(), OXL_E_WRONG_MODE);
  // Released while still connected, which frees the group for the other handle.
  EXPECT_EQ(h->ReleaseGroup().code(), OXL_OK);

  ASSERT_EQ(o->SelectGroup("RGROUP0", OXL_ACCESS_BACKUP).code(), OXL_OK);
  EXPECT_EQ(h->SelectGroup("RGROUP0", OXL_ACCESS_READ).code(), OXL_E_GROUP_BUSY);
  EXPECT_EQ(o->GotoNewSession(&session).code(), OXL_E_NOT_CONNECTED);
  ASSERT_EQ(o->EnumTape().code(), OXL_OK);
  ASSERT_EQ(o->ConnectToTape(OXL_CONNECT_WRITE, nullptr, nullptr).code(), OXL_OK);
  // The same kind of early call now gives a sequence error instead of the not-connected one above,
  // because the tape is connected but no session has been started.
  EXPECT_EQ(WritePattern(*o, 1, 0, 0), OXL_E_SEQUENCE);
  uint16_t table = 0, total = 0;
  EXPECT_EQ(o->StartReadSession(1, 1, 1, &table, &total).code(), OXL_E_SEQUENCE);

  // Buffers: the quota, a buffer of another handle, a pointer that is no buffer.
  void* a = nullptr;
  void* b = nullptr;
  void* c = nullptr;
  ASSERT_EQ(o->GetFreeBuffer(&a).code(), OXL_OK);
  ASSERT_EQ(o->GetFreeBuffer(&b).code(), OXL_OK);
  EXPECT_EQ(o->GetFreeBuffer(&c).code(), OXL_E_NO_FREE_BUFFER);
  EXPECT_EQ(h->ReleaseBuffer(a).code(), OXL_E_BAD_BUFFER);
  // Only the exact start of a buffer is accepted; one byte further in is refused, and the buffer
  // stays held so that its proper release below works.
  EXPECT_EQ(o->ReleaseBuffer(static_cast<uint8_t*>(a) + 1).code(), OXL_E_BAD_BUFFER);
  uint8_t local[16];
  EXPECT_EQ(o->WriteBlock(local, 0).code(), OXL_E_BAD_BUFFER);
  EXPECT_EQ(o->ReleaseBuffer(a).code(), OXL_OK);
  // The first release ended the handle's hold, so a second one is an error and cannot free the
  // buffer twice.
  EXPECT_EQ(o->ReleaseBuffer(a).code(), OXL_E_BAD_BUFFER);
  // Closing a handle gives back what it still holds.
  ASSERT_EQ(engine->CloseHandle(other).code(), OXL_OK);
  EXPECT_EQ(engine->CloseHandle(other).code(), OXL_E_INVALID_HANDLE);
  // The closed handle still held b and the group. The full pool shows that b came back, and the
  // selection below shows that the group did.
  EXPECT_EQ(engine->pool().FreeCount(), engine->pool().count());
  ASSERT_EQ(h->SelectGroup("RGROUP0", OXL_ACCESS_READ).code(), OXL_OK);
}

TEST(MagazineTest, EjectLoadsTheNextCartridgeAndAnEmptyMagazineFailsEnumeration) {
  TempDir dir;
  EngineConfig config = SmallLibrary(dir.path(), 0, {1, 2});
  config.settings.cartridgesPerMagazine = 2;
  // A second group on drives 3 and 4, where only drive 4 has an empty magazine: one member without
  // a cartridge is enough to fail the enumeration.
  config.raids.push_back({1, 0, 64, {3, 4}});
  config.settings.emptyMagazines = {4};
  auto engine = OpenEngine(config);
  uint32_t id = 0;
  ASSERT_TRUE(engine->CreateHandle(OXL_OPEN_SESSION, "TEST", &id).ok());
  auto h = engine->FindHandle(id);
  ASSERT_EQ(h->SelectGroup("RGROUP1", OXL_ACCESS_BACKUP).code(), OXL_OK);
  EXPECT_EQ(h->EnumTape().code(), OXL_E_NO_TAPE);
  ASSERT_EQ(h->ReleaseGroup().code(), OXL_OK);

  OXLRAIDTapeInfo before{}, after{};
  ASSERT_EQ(engine->TapeInfo(0, &before).code(), OXL_OK);
  OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
  ASSERT_EQ(engine->Eject(0, results).code(), OXL_OK);
  // Results follow the group's member order, so index 1 is drive 2.
  EXPECT_EQ(results[1].LDN, 2);
  EXPECT_EQ(results[1].present, 1);
  // Ejecting alone loads nothing; the next cartridge shows up only after EnumTape below, and its
  // different randomId proves that it is another one.
  EXPECT_EQ(engine->TapeInfo(0, &after).code(), OXL_E_NO_TAPE);
  ASSERT_EQ(h->SelectGroup("RGROUP0", OXL_ACCESS_BACKUP).code(), OXL_OK);
  ASSERT_EQ(h->EnumTape().code(), OXL_OK);
  ASSERT_EQ(engine->TapeInfo(0, &after).code(), OXL_OK);
  EXPECT_NE(after.randomId, before.randomId);
  ASSERT_EQ(h->ReleaseGroup().code(), OXL_OK);
  // This takes out the second of two cartridges, so the enumeration that follows has nothing left
  // to load.
  ASSERT_EQ(engine->Eject(0, results).code(), OXL_OK);
  ASSERT_EQ(h->SelectGroup("RGROUP0", OXL_ACCESS_BACKUP).code(), OXL_OK);
  EXPECT_EQ(h->EnumTape().code(), OXL_E_NO_TAPE);
}

// Opens an engine twice on one directory. The first moves on to the second of three cartridges;
// the second must find that one loaded and then run out after exactly one more.
TEST(MagazineTest, TheCartridgeInEachDriveIsKeptAcrossARestart) {
  TempDir dir;
  EngineConfig config = SmallLibrary(dir.path(), 0, {1, 2});
  config.settings.cartridgesPerMagazine = 3;
  OXLRAIDTapeInfo loaded{};
  {
    auto engine = OpenEngine(config);
    OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
    ASSERT_EQ(engine->Eject(0, results).code(), OXL_OK);
    auto h = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
    ASSERT_EQ(engine->TapeInfo(0, &loaded).code(), OXL_OK);
  }
  // The first engine is gone by now, destroyed at the end of the block above, so the position can
  // only come from what it left in the directory.
  auto engine = OpenEngine(config);
  OXLRAIDTapeInfo again{};
  ASSERT_EQ(engine->TapeInfo(0, &again).code(), OXL_OK);
  EXPECT_EQ(again.randomId, loaded.randomId);
  OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
  // Ejects the second cartridge; the connection below then loads the third. Had the restart gone
  // back to the first, a cartridge would remain after the last eject and the final enumeration
  // would succeed.
  ASSERT_EQ(engine->Eject(0, results).code(), OXL_OK);
  auto h = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
  ASSERT_EQ(h->DisconnectTape().code(), OXL_OK);
  ASSERT_EQ(engine->Eject(0, results).code(), OXL_OK);
  EXPECT_EQ(h->EnumTape().code(), OXL_E_NO_TAPE);
}

}  // namespace
}  // namespace tapeengine
