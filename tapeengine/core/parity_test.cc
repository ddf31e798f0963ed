// Parity devices in the engine: sessions of one and of four streams whose block counts leave
// rows partial, read back byte for byte with no member failed, with each choice of failed
// members that parity covers, and around damaged blocks; one loss more answers the error. A
// member that missed a session or was replaced by a blank cartridge is rebuilt, after which
// other members may fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <map>
#include <random>

#include "tapeengine/core/cartridge_check.h"
#include "tapeengine/core/checksum.h"
#include "tapeengine/core/engine_testing.h"
#include "tapeengine/core/parity_check.h"
#include "tapeengine/core/storage_testing.h"

namespace tapeengine {
namespace {

using namespace testing;

// Two sessions per tape set: one stream of 7 blocks, then four streams written in turn.
const std::vector<std::vector<uint32_t>> kSessions = {{7}, {5, 3, 1, 6}};

uint16_t WriteSession(Handle& h, const std::vector<uint32_t>& counts) {
  int32_t session = 0;
  uint16_t first = 0;
  EXPECT_EQ(h.GotoNewSession(&session).code(), OXL_OK);
  EXPECT_EQ(
      h.StartSession(static_cast<uint16_t>(session), static_cast<uint16_t>(counts.size()), &first)
          .code(),
      OXL_OK);
  const uint32_t most = *std::max_element(counts.begin(), counts.end());
  for (uint32_t b = 0; b < most; ++b) {
    for (uint16_t s = 0; s < counts.size(); ++s) {
      if (b < counts[s]) {
        EXPECT_EQ(WritePattern(h, static_cast<uint32_t>(session), s, b), OXL_OK)
            << "stream " << s << " block " << b;
      }
    }
  }
  EXPECT_EQ(h.EndSession().code(), OXL_OK);
  return static_cast<uint16_t>(session);
}

// Reads every block of the session; the first error number met, 0 when all match and every
// stream ends where it should.
int32_t ReadSession(Handle& h, uint16_t session, const std::vector<uint32_t>& counts) {
  if (Status s = h.GotoSession(session); !s.ok()) return s.code();
  std::vector<uint16_t> table(counts.size());
  for (uint16_t s = 0; s < table.size(); ++s) table[s] = s;
  uint16_t total = 0;
  if (Status s =
          h.StartReadSession(session, 1, static_cast<uint16_t>(table.size()), table.data(), &total);
      !s.ok()) {
    return s.code();
  }
  int32_t result = OXL_OK;
  for (uint16_t s = 0; s < counts.size() && result == OXL_OK; ++s) {
    for (uint32_t b = 0; b < counts[s] && result == OXL_OK; ++b) {
      result = ReadPattern(h, session, s, b);
    }
    if (result == OXL_OK && ReadPattern(h, session, s, 0) != OXL_E_END_OF_STREAM) result = -1;
  }
  EXPECT_EQ(h.EndSession().code(), OXL_OK);
  return result;
}

// Connects a reader and reads every session; the first error number.
int32_t ReadAll(Engine& engine, const std::vector<uint16_t>& sessions) {
  uint32_t id = 0;
  EXPECT_TRUE(engine.CreateHandle(OXL_OPEN_SESSION, "TEST", &id).ok());
  std::shared_ptr<Handle> h = engine.FindHandle(id);
  int32_t result = h->SelectGroup("RGROUP0", OXL_ACCESS_READ).code();
  if (result == OXL_OK) result = h->EnumTape().code();
  if (result == OXL_OK) result = h->ConnectToTape(OXL_CONNECT_READ, nullptr, nullptr).code();
  for (size_t i = 0; i < sessions.size() && result == OXL_OK; ++i) {
    result = ReadSession(*h, sessions[i], kSessions[i % kSessions.size()]);
  }
  EXPECT_EQ(engine.CloseHandle(id).code(), OXL_OK);
  return result;
}

void SetFailed(Engine& engine, uint64_t members, bool failed) {
  for (uint16_t m = 0; m < 64; ++m) {
    if (members >> m & 1) engine.SetDriveFailed(static_cast<uint16_t>(m + 1), failed);
  }
}

// Flips a byte in the payload of every data block record on drive `drive`'s first cartridge.
void DamageEveryBlock(const std::string& home, uint16_t drive) {
  const std::string path = home + "/cartridges/drive" + std::to_string(drive) + "-0.cart";
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << path;
  off_t at = static_cast<off_t>(kLabelSize);
  RecordHeader h;
  while (::pread(fd, &h, sizeof h, at) == static_cast<ssize_t>(sizeof h)) {
    if (h.type == kDataBlock) {
      uint8_t b = 0;
      const off_t byte = at + static_cast<off_t>(sizeof h + h.storedLength / 2);
      ASSERT_EQ(::pread(fd, &b, 1, byte), 1);
      b ^= 0x20;
      ASSERT_EQ(::pwrite(fd, &b, 1, byte), 1);
    }
    at += static_cast<off_t>(sizeof h + h.storedLength);
  }
  ::close(fd);
}

struct Shape {
  uint8_t level;
  uint16_t members;
  uint16_t stripeKiB;  // 64: one block a unit, 256: four
};

std::string Name(const Shape& s) {
  return "RAID " + std::to_string(s.level) + " of " + std::to_string(s.members) + ", " +
         std::to_string(s.stripeKiB / 64) + " blocks a unit";
}

const Shape kShapes[] = {{5, 3, 64}, {5, 3, 256}, {5, 5, 64}, {5, 5, 256},
                         {6, 4, 64}, {6, 4, 256}, {6, 6, 64}, {6, 6, 256}};

std::unique_ptr<Engine> ParityEngine(const std::string& home, const Shape& shape) {
  std::vector<uint16_t> members;
  for (uint16_t m = 1; m <= shape.members; ++m) members.push_back(m);
  EngineConfig config = SmallLibrary(home, shape.level, members, shape.members);
  config.raids[0].stripeSize = shape.stripeKiB;
  return OpenEngine(config);
}

std::vector<uint16_t> WriteSessions(Engine& engine) {
  auto w = Connect(&engine, OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
  std::vector<uint16_t> sessions;
  for (const auto& counts : kSessions) sessions.push_back(WriteSession(*w, counts));
  EXPECT_EQ(engine.CloseHandle(w->id()).code(), OXL_OK);
  return sessions;
}

TEST(ParityTest, DeviceWithTooFewMembersIsSetAsideUnusable) {
  TempDir dir;
  std::unique_ptr<Engine> engine;
  ASSERT_TRUE(Engine::Open(SmallLibrary(dir.path(), 6, {1, 2, 3}), &engine).ok());
  ASSERT_EQ(engine->Unusable().size(), 1u);
  EXPECT_EQ(engine->Unusable()[0].why.context(),
            "RAID 6 needs at least 4 members, RAID device 0 has 3");
  uint32_t id = 0;
  ASSERT_TRUE(engine->CreateHandle(OXL_OPEN_SESSION, "TEST", &id).ok());
  Status s = engine->FindHandle(id)->SelectGroup("RGROUP0", OXL_ACCESS_BACKUP);
  EXPECT_EQ(s.code(), OXL_E_RAID_UNUSABLE);
  EXPECT_NE(s.context().find("RAID 6 needs at least 4 members"), std::string::npos) << s.context();
}

TEST(ParityTest, ReadsBackWithEveryCoveredChoiceOfFailedMembers) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(Name(shape));
    TempDir dir;
    auto engine = ParityEngine(dir.path(), shape);
    const std::vector<uint16_t> sessions = WriteSessions(*engine);
    const size_t parity = shape.level == 5 ? 1 : 2;
    for (uint64_t failed = 0; failed < (uint64_t{1} << shape.members); ++failed) {
      const size_t count = static_cast<size_t>(std::popcount(failed));
      if (count > parity + 1) continue;
      SetFailed(*engine, failed, true);
      // One loss more than parity covers: the tape set is refused.
      EXPECT_EQ(ReadAll(*engine, sessions), count > parity ? OXL_E_DRIVE_FAILED : OXL_OK)
          << "failed members " << failed;
      SetFailed(*engine, failed, false);
    }
  }
}

// Every block of one member comes back damaged: read around it as around a lost member; with
// as many members failed besides as parity covers, the block that cannot be rebuilt answers
// 165.
TEST(ParityTest, DamagedBlocksAreRebuiltUntilOneLossTooMany) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(Name(shape));
    TempDir dir;
    auto engine = ParityEngine(dir.path(), shape);
    const std::vector<uint16_t> sessions = WriteSessions(*engine);
    const size_t parity = shape.level == 5 ? 1 : 2;
    // Row 0 keeps its parity on members 0 .. parity-1 and its first block on member `parity`.
    DamageEveryBlock(dir.path(), static_cast<uint16_t>(parity + 1));
    EXPECT_EQ(ReadAll(*engine, sessions), OXL_OK);
    if (parity == 2) {
      SetFailed(*engine, 0x1, true);
      EXPECT_EQ(ReadAll(*engine, sessions), OXL_OK);
      SetFailed(*engine, 0x1, false);
    }
    SetFailed(*engine, (uint64_t{1} << parity) - 1, true);
    EXPECT_EQ(ReadAll(*engine, sessions), OXL_E_MEDIA_ERROR);
  }
}

// Blocks that compress to different lengths: the parity of a position covers payloads of
// several lengths, padded with zeros.
TEST(ParityTest, CompressedBlocksOfManyLengthsComeBackFromParity) {
  TempDir dir;
  auto engine = ParityEngine(dir.path(), {6, 4, 128});
  OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
  ASSERT_EQ(engine->SetCompression(0, true, results).code(), OXL_OK);
  auto w = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
  int32_t session = 0;
  uint16_t first = 0;
  ASSERT_EQ(w->GotoNewSession(&session).code(), OXL_OK);
  ASSERT_EQ(w->StartSession(static_cast<uint16_t>(session), 1, &first).code(), OXL_OK);
  // Block b: a random head of (b % 9) * 3000 + 17 bytes, then one byte repeated: the buffer
  // past the compressed form holds that byte, not zeros.
  auto fill = [](uint8_t* p, uint32_t b) {
    std::memset(p, 0x5A, OXL_BLOCK_SIZE);
    FillBlock(p, (b % 9) * 3000 + 17, 1, 0, b);
  };
  const uint32_t kBlocks = 23;
  for (uint32_t b = 0; b < kBlocks; ++b) {
    void* buf = nullptr;
    ASSERT_EQ(w->GetFreeBuffer(&buf).code(), OXL_OK);
    fill(static_cast<uint8_t*>(buf), b);
    ASSERT_EQ(w->WriteBlock(buf, 0).code(), OXL_OK);
  }
  ASSERT_EQ(w->EndSession().code(), OXL_OK);
  ASSERT_EQ(w->DisconnectTape().code(), OXL_OK);
  static uint8_t want[OXL_BLOCK_SIZE];
  for (uint64_t failed : {0x3, 0x5, 0xA, 0xC}) {
    SetFailed(*engine, failed, true);
    ASSERT_EQ(w->EnumTape().code(), OXL_OK);
    ASSERT_EQ(w->ConnectToTape(OXL_CONNECT_READ, nullptr, nullptr).code(), OXL_OK);
    ASSERT_EQ(w->GotoSession(static_cast<uint16_t>(session)).code(), OXL_OK);
    uint16_t table = 0, total = 0;
    ASSERT_EQ(w->StartReadSession(static_cast<uint16_t>(session), 1, 1, &table, &total).code(),
              OXL_OK);
    for (uint32_t b = 0; b < kBlocks; ++b) {
      void* buf = nullptr;
      uint32_t len = 0;
      ASSERT_EQ(w->ReadBlock(&buf, &len, 0).code(), OXL_OK)
          << "failed " << failed << " block " << b;
      fill(want, b);
      EXPECT_EQ(std::memcmp(buf, want, OXL_BLOCK_SIZE), 0) << "failed " << failed << " block " << b;
      ASSERT_EQ(w->ReleaseBuffer(buf).code(), OXL_OK);
    }
    ASSERT_EQ(w->EndSession().code(), OXL_OK);
    ASSERT_EQ(w->DisconnectTape().code(), OXL_OK);
    SetFailed(*engine, failed, false);
  }
}

// A reader of streams 0 .. streams - 1 of `session`, its read session started.
std::shared_ptr<Handle> StartReading(Engine& engine, uint16_t session, uint16_t streams) {
  auto r = Connect(&engine, OXL_ACCESS_READ, OXL_CONNECT_READ);
  EXPECT_EQ(r->GotoSession(session).code(), OXL_OK);
  std::vector<uint16_t> table(streams);
  for (uint16_t s = 0; s < streams; ++s) table[s] = s;
  uint16_t total = 0;
  EXPECT_EQ(r->StartReadSession(session, 1, streams, table.data(), &total).code(), OXL_OK);
  return r;
}

// How far a read of each cartridge went back behind the furthest read of it before: the
// largest such distance of any file, from "read FILE OFFSET+LENGTH" calls.
uint64_t LongestStepBack(const std::vector<std::string>& calls, std::string* file) {
  std::map<std::string, uint64_t> furthest;
  uint64_t longest = 0;
  for (const std::string& call : calls) {
    char name[64];
    unsigned long long offset = 0, length = 0;
    if (std::sscanf(call.c_str(), "read %63s %llu+%llu", name, &offset, &length) != 3) continue;
    uint64_t& far = furthest[name];
    if (far > offset && far - offset > longest) {
      longest = far - offset;
      *file = name;
    }
    far = std::max<uint64_t>(far, offset + length);
  }
  return longest;
}

// Around failed members, a read of the session goes over each tape once, as a healthy read
// does: the row maps are read as the readers come to the blocks that need them, not all before
// the first block. Four streams are read a block of each in turn; no read of a cartridge goes
// back more than a few rows behind the furthest one before it (the row maps of a whole session
// read first would take every data read back to the session's start).
TEST(ParityTest, ReadsAroundFailedMembersGoOverEachTapeOnce) {
  const struct {
    Shape shape;
    uint64_t failed;
  } cases[] = {
      {{5, 3, 64}, 0x2},
      {{5, 3, 256}, 0x1},
      {{6, 4, 64}, 0x6},
      {{6, 6, 256}, 0x21},
  };
  const std::vector<uint32_t> counts = {60, 60, 60, 60};
  for (const auto& c : cases) {
    SCOPED_TRACE(Name(c.shape) + ", failed members " + std::to_string(c.failed));
    TempDir dir;
    FaultStorage storage(PosixStorage());
    std::vector<uint16_t> members;
    for (uint16_t m = 1; m <= c.shape.members; ++m) members.push_back(m);
    EngineConfig config = SmallLibrary(dir.path(), c.shape.level, members, c.shape.members);
    config.raids[0].stripeSize = c.shape.stripeKiB;
    config.storage = &storage;
    auto engine = OpenEngine(config);
    auto w = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
    const uint16_t session = WriteSession(*w, counts);
    ASSERT_EQ(engine->CloseHandle(w->id()).code(), OXL_OK);

    SetFailed(*engine, c.failed, true);
    storage.ClearCalls();
    auto r = StartReading(*engine, session, 4);
    for (uint32_t b = 0; b < counts[0]; ++b) {
      for (uint16_t st = 0; st < 4; ++st) {
        ASSERT_EQ(ReadPattern(*r, session, st, b), OXL_OK) << "stream " << st << " block " << b;
      }
    }
    for (uint16_t st = 0; st < 4; ++st) {
      EXPECT_EQ(ReadPattern(*r, session, st, 0), OXL_E_END_OF_STREAM) << "stream " << st;
    }
    ASSERT_EQ(r->EndSession().code(), OXL_OK);
    ASSERT_EQ(engine->CloseHandle(r->id()).code(), OXL_OK);

    // A row takes stripe blocks of each member (data or parity); four rows of it.
    const uint64_t rows = 4 * (c.shape.stripeKiB / 64) * (sizeof(RecordHeader) + OXL_BLOCK_SIZE);
    std::string file;
    EXPECT_LE(LongestStepBack(storage.Calls(), &file), rows) << file;
  }
}

// Around a failed member, a block that parity cannot bring back because the row map that names
// it is damaged answers a media error (165) in its place; the stream is not shortened by it,
// and the blocks after it come back. RAID 5 of 3, a block a unit: row r keeps its parity on member
// r % 3 and its blocks 2r and 2r + 1 on the next two members, so with member 2 lost, block 1 (row
// 0, whose only map is on member 0) and block 2 (row 1) are rebuilt.
TEST(ParityTest, ABlockWhoseRowMapIsDamagedAnswersTheFailureInItsPlace) {
  TempDir dir;
  auto engine = ParityEngine(dir.path(), {5, 3, 64});
  auto w = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
  const uint16_t session = WriteSession(*w, {7});
  ASSERT_EQ(engine->CloseHandle(w->id()).code(), OXL_OK);
  {
    // A byte of the row map (after the parity bytes) of member 0's first parity record.
    const std::string path = dir.path() + "/cartridges/drive1-0.cart";
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << path;
    off_t at = static_cast<off_t>(kLabelSize);
    RecordHeader h;
    while (::pread(fd, &h, sizeof h, at) == static_cast<ssize_t>(sizeof h) && h.type != kParity) {
      at += static_cast<off_t>(sizeof h + h.storedLength);
    }
    ASSERT_EQ(h.type, kParity);
    ASSERT_EQ(h.blockIndex, 0u) << "the first parity record is row position 0's";
    const off_t byte = at + static_cast<off_t>(sizeof h + h.rawLength + 3);
    uint8_t b = 0;
    ASSERT_EQ(::pread(fd, &b, 1, byte), 1);
    b ^= 0x01;
    ASSERT_EQ(::pwrite(fd, &b, 1, byte), 1);
    ::close(fd);
  }
  SetFailed(*engine, 0x4, true);
  auto r = StartReading(*engine, session, 1);
  for (uint32_t b = 0; b < 7; ++b) {
    EXPECT_EQ(ReadPattern(*r, session, 0, b), b == 1 ? OXL_E_MEDIA_ERROR : OXL_OK) << "block " << b;
  }
  EXPECT_EQ(ReadPattern(*r, session, 0, 0), OXL_E_END_OF_STREAM);
  EXPECT_EQ(r->EndSession().code(), OXL_OK);
  EXPECT_EQ(engine->CloseHandle(r->id()).code(), OXL_OK);
}

// A log whose block number was forged (its checksums made anew) far past the others: around a
// lost member the gaps before it are not taken for lost blocks (they would be billions), the
// lost blocks come from the row maps instead, and every block comes back.
TEST(ParityTest, AForgedBlockNumberIsNotTakenForBillionsOfLostBlocks) {
  TempDir dir;
  uint16_t session = 0;
  {
    auto engine = ParityEngine(dir.path(), {5, 3, 64});
    auto w = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
    session = WriteSession(*w, {7});
    ASSERT_EQ(engine->CloseHandle(w->id()).code(), OXL_OK);
  }
  {
    // Block 6, the last data record of member 1 (row 3 keeps it there).
    const std::string path = dir.path() + "/cartridges/drive2-0.cart";
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << path;
    off_t at = static_cast<off_t>(kLabelSize), last = -1;
    RecordHeader h;
    while (::pread(fd, &h, sizeof h, at) == static_cast<ssize_t>(sizeof h)) {
      if (h.type == kDataBlock) last = at;
      at += static_cast<off_t>(sizeof h + h.storedLength);
    }
    ASSERT_GE(last, 0);
    ASSERT_EQ(::pread(fd, &h, sizeof h, last), static_cast<ssize_t>(sizeof h));
    ASSERT_EQ(h.blockIndex, 6u);
    h.blockIndex = 3000000000u;
    SealHeader(&h);
    ASSERT_EQ(::pwrite(fd, &h, sizeof h, last), static_cast<ssize_t>(sizeof h));
    ::close(fd);
  }
  auto engine = ParityEngine(dir.path(), {5, 3, 64});
  SetFailed(*engine, 0x4, true);
  auto r = StartReading(*engine, session, 1);
  // Block 6 comes back under its forged number, last, as the log orders it.
  for (uint32_t b = 0; b < 7; ++b) EXPECT_EQ(ReadPattern(*r, session, 0, b), OXL_OK) << b;
  EXPECT_EQ(ReadPattern(*r, session, 0, 0), OXL_E_END_OF_STREAM);
  EXPECT_EQ(r->EndSession().code(), OXL_OK);
  EXPECT_EQ(engine->CloseHandle(r->id()).code(), OXL_OK);
}

// A session written while members had failed; the failed members come back with blank
// cartridges and are rebuilt; then as many other members as parity covers fail and every
// session still reads back.
TEST(ParityTest, RebuiltMembersMakeTheTapeSetWholeAgain) {
  const struct {
    Shape shape;
    uint64_t failWhileWriting;
    uint64_t failAfterRebuild;
  } cases[] = {
      {{5, 3, 64}, 0x2, 0x1},
      {{5, 5, 256}, 0x1, 0x10},
      {{6, 4, 64}, 0x6, 0x9},
      {{6, 6, 256}, 0x21, 0x6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Name(c.shape));
    TempDir dir;
    auto engine = ParityEngine(dir.path(), c.shape);
    auto w = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
    std::vector<uint16_t> sessions;
    sessions.push_back(WriteSession(*w, kSessions[0]));
    SetFailed(*engine, c.failWhileWriting, true);
    sessions.push_back(WriteSession(*w, kSessions[1]));
    ASSERT_EQ(engine->CloseHandle(w->id()).code(), OXL_OK);
    EXPECT_EQ(ReadAll(*engine, sessions), OXL_OK);

    // The drives are repaired with blank cartridges and rebuilt one after another.
    SetFailed(*engine, c.failWhileWriting, false);
    for (uint16_t m = 0; m < c.shape.members; ++m) {
      std::string path;
      if (c.failWhileWriting >> m & 1) {
        ASSERT_EQ(engine->LoadBlank(static_cast<uint16_t>(m + 1), &path).code(), OXL_OK);
      }
    }
    for (int i = 0; i < std::popcount(c.failWhileWriting); ++i) {
      uint16_t build = 0, rebuild = 0;
      ASSERT_EQ(engine->Rebuild(0, &build, &rebuild).code(), OXL_OK);
      EXPECT_TRUE(c.failWhileWriting >> (rebuild - 1) & 1) << "rebuild " << rebuild;
      OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
      ASSERT_EQ(engine->RebuildMedia(0, build, rebuild, results).code(), OXL_OK);
      EXPECT_EQ(results[0].LDN, rebuild);
    }
    uint16_t build = 0, rebuild = 0;
    EXPECT_EQ(engine->Rebuild(0, &build, &rebuild).code(), OXL_E_NOTHING_TO_REBUILD);

    SetFailed(*engine, c.failAfterRebuild, true);
    EXPECT_EQ(ReadAll(*engine, sessions), OXL_OK);
  }
}

// The checker, on each cartridge and on the tape set together: parity records counted, and a
// data block replaced by another whole one (its own checksum good) is a row whose parity does
// not match; a damaged parity record is reported as such.
TEST(ParityTest, CheckerFindsRowsWhoseParityDoesNotMatch) {
  TempDir dir;
  auto engine = ParityEngine(dir.path(), {5, 3, 64});
  WriteSessions(*engine);
  engine.reset();
  std::vector<std::string> files;
  for (int d = 1; d <= 3; ++d) {
    files.push_back(dir.path() + "/cartridges/drive" + std::to_string(d) + "-0.cart");
  }
  uint64_t parity = 0;
  for (const std::string& f : files) {
    CartridgeCheck check;
    ASSERT_TRUE(CheckCartridge(f, &check).ok());
    EXPECT_TRUE(check.damaged.empty()) << f;
    for (const CheckedSession& s : check.sessions) parity += s.parityRecords;
    EXPECT_NE(FormatCartridgeCheck(check).find("  parity: "), std::string::npos) << f;
  }
  // Session 1: 7 blocks in rows of 2, session 2: 15 blocks; one parity record a row.
  EXPECT_EQ(parity, 4u + 8u);
  ParityRowsCheck rows;
  ASSERT_TRUE(CheckParityRows(files, 1, &rows).ok());
  EXPECT_EQ(rows.positions, 12u);
  EXPECT_TRUE(rows.problems.empty()) << FormatParityRowsCheck(rows);

  // Block 0 of session 1 (member 1, the first record after the session start) is rewritten
  // as another block with a good checksum.
  {
    int fd = ::open(files[1].c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const off_t at =
        static_cast<off_t>(kLabelSize + sizeof(RecordHeader) + sizeof(SessionStartInfo));
    RecordHeader h;
    ASSERT_EQ(::pread(fd, &h, sizeof h, at), static_cast<ssize_t>(sizeof h));
    ASSERT_EQ(h.type, kDataBlock);
    std::vector<uint8_t> payload(h.storedLength);
    ASSERT_EQ(::pread(fd, payload.data(), payload.size(), at + static_cast<off_t>(sizeof h)),
              static_cast<ssize_t>(payload.size()));
    payload[10] ^= 1;
    h.payloadChecksum = BlockChecksum(payload.data(), payload.size());
    SealHeader(&h);
    ASSERT_EQ(::pwrite(fd, &h, sizeof h, at), static_cast<ssize_t>(sizeof h));
    ASSERT_EQ(::pwrite(fd, payload.data(), payload.size(), at + static_cast<off_t>(sizeof h)),
              static_cast<ssize_t>(payload.size()));
    ::close(fd);
  }
  ASSERT_TRUE(CheckParityRows(files, 1, &rows).ok());
  ASSERT_EQ(rows.problems.size(), 1u) << FormatParityRowsCheck(rows);
  EXPECT_EQ(rows.problems[0],
            "session 1 row position 0: P on member 0 does not match its data blocks");
  EXPECT_NE(FormatParityRowsCheck(rows).find("damaged: session 1 row position 0"),
            std::string::npos);
  EXPECT_EQ(CheckParityRows({files[0], files[1]}, 1, &rows).code(), OXL_E_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace tapeengine
