// The engine's promise under faults that come back or come together: a block read back is the
// block written or an error in its place, never another block and never a silent early end;
// a member that missed blocks is read around and rebuilt block by block; a rebuild or an
// erase that fails destroys nothing; a crash in the middle of a session end never leaves an
// end record that vouches for blocks that are not on the disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix_file.h"
#include "tapeengine/core/cartridge_check.h"
#include "tapeengine/core/checksum.h"
#include "tapeengine/core/engine_testing.h"
#include "tapeengine/core/storage_testing.h"

namespace tapeengine {
namespace {

using namespace testing;

std::string CartPath(const std::string& home, uint16_t drive) {
  return home + "/cartridges/drive" + std::to_string(drive) + "-0.cart";
}

// Writes a session of `streams` streams of `blocks` blocks each, block b of every stream in
// turn; before block b, `before(b)` may fail or repair drives. The session's number and
// EndSession's answer.
struct Written {
  uint16_t session = 0;
  int32_t ended = -1;
};
Written WriteSession(Handle& h, uint16_t streams, uint32_t blocks,
                     const std::function<void(uint32_t)>& before = nullptr) {
  Written w;
  int32_t number = 0;
  uint16_t first = 0;
  EXPECT_EQ(h.GotoNewSession(&number).code(), OXL_OK);
  w.session = static_cast<uint16_t>(number);
  EXPECT_EQ(h.StartSession(w.session, streams, &first).code(), OXL_OK);
  for (uint32_t b = 0; b < blocks; ++b) {
    if (before) before(b);
    for (uint16_t s = 0; s < streams; ++s) {
      EXPECT_EQ(WritePattern(h, w.session, s, b), OXL_OK) << "stream " << s << " block " << b;
    }
  }
  w.ended = h.EndSession().code();
  return w;
}

// What each stream of `session` reads back, one block after another: the number of a block
// that came back whole and as written, "E<code>" for an error in its place, "WRONG" for a
// block that is not the one written there, and after the last one "=<code>" for the stream's
// end. Reads stop at the end or after `most` answers.
std::vector<std::string> ReadBack(Engine& e, uint16_t session, uint16_t streams,
                                  uint32_t most = 1000, const char* group = "RGROUP0") {
  uint32_t id = 0;
  EXPECT_TRUE(e.CreateHandle(OXL_OPEN_SESSION, "TEST", &id).ok());
  std::shared_ptr<Handle> h = e.FindHandle(id);
  std::vector<std::string> out;
  Status s = h->SelectGroup(group, OXL_ACCESS_READ);
  if (s.ok()) s = h->EnumTape();
  if (s.ok()) s = h->ConnectToTape(OXL_CONNECT_READ, nullptr, nullptr);
  if (s.ok()) s = h->GotoSession(session);
  std::vector<uint16_t> table(streams);
  for (uint16_t i = 0; i < streams; ++i) table[i] = i;
  uint16_t total = 0;
  if (s.ok()) s = h->StartReadSession(session, 1, streams, table.data(), &total);
  if (!s.ok()) {
    EXPECT_TRUE(e.CloseHandle(id).ok());
    return {"open failed E" + std::to_string(s.code())};
  }
  for (uint16_t st = 0; st < streams; ++st) {
    std::string seen;
    for (uint32_t pos = 0; pos < most; ++pos) {
      void* buf = nullptr;
      uint32_t len = 0;
      Status r = h->ReadBlock(&buf, &len, st);
      if (!seen.empty()) seen += " ";
      if (r.code() == OXL_E_END_OF_STREAM || r.code() == OXL_E_SESSION_FAILED ||
          r.code() == OXL_E_CONTINUATION_BLOCK) {
        seen += "=" + std::to_string(r.code());
        break;
      }
      if (!r.ok()) {
        seen += "E" + std::to_string(r.code());
        continue;
      }
      const bool right = len == OXL_BLOCK_SIZE &&
                         BlockMatches(static_cast<uint8_t*>(buf), OXL_BLOCK_SIZE, session, st, pos);
      seen += right ? std::to_string(pos) : "WRONG";
      EXPECT_TRUE(h->ReleaseBuffer(buf).ok());
    }
    out.push_back(seen);
  }
  EXPECT_TRUE(h->EndSession().ok());
  EXPECT_TRUE(e.CloseHandle(id).ok());
  return out;
}

// "0 1 ... n-1 =161": a stream read back whole.
std::string Whole(uint32_t blocks) {
  std::string s;
  for (uint32_t b = 0; b < blocks; ++b) s += std::to_string(b) + " ";
  return s + "=" + std::to_string(OXL_E_END_OF_STREAM);
}

// An ended session of `streams` streams of `blocks` blocks each on RAID device 0, written while
// drive `missing` is failed (it misses the whole session); its number, 0 when it did not end.
uint16_t WriteWithout(Engine& e, uint16_t missing, uint16_t streams, uint32_t blocks) {
  if (!e.SetDriveState(missing, true).ok()) return 0;
  auto w = Connect(&e, OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
  const Written written = WriteSession(*w, streams, blocks);
  EXPECT_TRUE(e.CloseHandle(w->id()).ok());
  EXPECT_TRUE(e.SetDriveState(missing, false).ok());
  return written.ended == OXL_OK ? written.session : 0;
}

// The offset of the first record of `path` that `match` takes (its header and payload), or -1.
int64_t FindRecord(const std::string& path,
                   const std::function<bool(const RecordHeader&, const uint8_t*)>& match) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY));
  std::vector<uint8_t> payload(kMaxRecordPayload);
  off_t at = static_cast<off_t>(kLabelSize);
  RecordHeader h;
  while (::pread(fd.get(), &h, sizeof h, at) == static_cast<ssize_t>(sizeof h) &&
         IsValidHeader(h)) {
    if (::pread(fd.get(), payload.data(), h.storedLength, at + static_cast<off_t>(sizeof h)) !=
        static_cast<ssize_t>(h.storedLength)) {
      break;
    }
    if (match(h, payload.data())) return at;
    at += static_cast<off_t>(sizeof h + h.storedLength);
  }
  return -1;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void FlipByte(const std::string& path, int64_t offset) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR));
  uint8_t b = 0;
  ASSERT_EQ(::pread(fd.get(), &b, 1, offset), 1);
  b ^= 0x5A;
  ASSERT_EQ(::pwrite(fd.get(), &b, 1, offset), 1);
}

struct Device {
  const char* name;
  uint8_t level;
  std::vector<uint16_t> members;
};

// A member that fails in the middle of a backup and comes back a moment later holds the
// session with a gap: the restore reads every block as written around it (rebuilt from its row,
// or from the other copy), the rebuild names that member and writes what it missed, and
// afterwards any other member may fail.
TEST(IntegrityTest, AMemberThatFailsMidSessionAndComesBackIsReadAroundAndRebuilt) {
  const Device devices[] = {
      {"RAID 1 of 2", 1, {1, 2}}, {"RAID 5 of 3", 5, {1, 2, 3}}, {"RAID 6 of 4", 6, {1, 2, 3, 4}}};
  for (const Device& d : devices) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    auto engine = OpenEngine(SmallLibrary(dir.path(), d.level, d.members));
    uint16_t before = 0;
    {
      auto w = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
      before = WriteSession(*w, 2, 5).session;
      const Written gap = WriteSession(*w, 2, 40, [&](uint32_t b) {
        if (b == 10) {
          ASSERT_TRUE(engine->SetDriveState(2, true).ok());
        }
        if (b == 25) {
          ASSERT_TRUE(engine->SetDriveState(2, false).ok());
        }
      });
      ASSERT_EQ(gap.ended, OXL_OK);
      ASSERT_EQ(engine->CloseHandle(w->id()).code(), OXL_OK);
    }
    const uint16_t session = before + 1;
    EXPECT_EQ(ReadBack(*engine, session, 2), std::vector<std::string>(2, Whole(40)));

    uint16_t build = 0, rebuild = 0;
    ASSERT_EQ(engine->Rebuild(0, &build, &rebuild).code(), OXL_OK);
    EXPECT_EQ(rebuild, 2) << "the member that missed blocks";
    OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
    ASSERT_EQ(engine->RebuildMedia(0, build, rebuild, results).code(), OXL_OK);
    EXPECT_EQ(engine->Rebuild(0, &build, &rebuild).code(), OXL_E_NOTHING_TO_REBUILD);
    for (uint16_t other : d.members) {
      if (other == 2) continue;
      SCOPED_TRACE("drive failed: " + std::to_string(other));
      ASSERT_TRUE(engine->SetDriveState(other, true).ok());
      EXPECT_EQ(ReadBack(*engine, session, 2), std::vector<std::string>(2, Whole(40)));
      EXPECT_EQ(ReadBack(*engine, before, 2), std::vector<std::string>(2, Whole(5)));
      ASSERT_TRUE(engine->SetDriveState(other, false).ok());
    }
  }
}

// A damaged record header on one member: its placement, not the block after the last one the
// member holds, says what was lost. A parity device rebuilds the block from its row, a mirror
// takes the other copy, a stripe answers a media error in its place; the rest of the stream
// comes back in order.
TEST(IntegrityTest, ADamagedRecordOnAMemberIsTheOneBlockItHeld) {
  struct Case {
    Device device;
    std::string stream;  // what the stream reads back
  };
  const Case cases[] = {
      {{"RAID 5 of 3", 5, {1, 2, 3}}, Whole(12)},
      {{"RAID 6 of 4", 6, {1, 2, 3, 4}}, Whole(12)},
      {{"RAID 1 of 2", 1, {1, 2}}, Whole(12)},
      {{"RAID 0 of 2", 0, {1, 2}}, "0 1 2 3 4 E165 6 7 8 9 10 11 =161"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device.name);
    TempDir dir;
    uint16_t session = 0;
    {
      auto engine = OpenEngine(SmallLibrary(dir.path(), c.device.level, c.device.members));
      auto w = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
      const Written written = WriteSession(*w, 1, 12);
      ASSERT_EQ(written.ended, OXL_OK);
      session = written.session;
    }
    // The header of block 5 on the first member that holds it.
    bool damaged = false;
    for (uint16_t m : c.device.members) {
      const std::string path = CartPath(dir.path(), m);
      const int64_t at = FindRecord(path, [](const RecordHeader& h, const uint8_t*) {
        return h.type == kDataBlock && h.blockIndex == 5;
      });
      if (at < 0) continue;
      FlipByte(path, at + 20);
      damaged = true;
      break;
    }
    ASSERT_TRUE(damaged);
    auto engine = OpenEngine(SmallLibrary(dir.path(), c.device.level, c.device.members));
    EXPECT_EQ(ReadBack(*engine, session, 1), std::vector<std::string>{c.stream});
  }
}

// Around a lost member, the row map that names a stream's last block is damaged: the block
// answers a media error in its place, and the stream does not end early with a clean end.
// RAID 5 of 3, a block a unit: block 6 lies alone in row 3, on member 1, the row's parity on
// member 0.
TEST(IntegrityTest, ADamagedRowMapOfTheLastBlockAroundALostMemberIsAnErrorInItsPlace) {
  TempDir dir;
  uint16_t session = 0;
  {
    auto engine = OpenEngine(SmallLibrary(dir.path(), 5, {1, 2, 3}));
    auto w = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
    session = WriteSession(*w, 1, 7).session;
  }
  const std::string path = CartPath(dir.path(), 1);
  const int64_t at = FindRecord(path, [](const RecordHeader& h, const uint8_t*) {
    return h.type == kParity && h.blockIndex == 3;
  });
  ASSERT_GE(at, 0);
  RecordHeader h;
  {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY));
    ASSERT_EQ(::pread(fd.get(), &h, sizeof h, at), static_cast<ssize_t>(sizeof h));
  }
  FlipByte(path, at + static_cast<int64_t>(sizeof h + h.rawLength + 5));  // in its row map
  auto engine = OpenEngine(SmallLibrary(dir.path(), 5, {1, 2, 3}));
  ASSERT_TRUE(engine->SetDriveState(2, true).ok());
  EXPECT_EQ(ReadBack(*engine, session, 1),
            std::vector<std::string>{"0 1 2 3 4 5 E165 =" + std::to_string(OXL_E_END_OF_STREAM)});
}

// A rebuild that fails half way (a write of the new copy refused) leaves the member's old copy
// as it was, byte for byte, and readable; the rebuild done again then succeeds. A session that
// failed while it was written stays failed on the rebuilt member, never becomes one that goes
// on on a next tape.
TEST(IntegrityTest, ARebuildThatFailsHalfWayDestroysNothing) {
  const Device devices[] = {{"RAID 1 of 2", 1, {1, 2}}, {"RAID 5 of 3", 5, {1, 2, 3}}};
  for (const Device& d : devices) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    FaultStorage storage(PosixStorage());
    EngineConfig config = SmallLibrary(dir.path(), d.level, d.members);
    config.storage = &storage;
    auto engine = OpenEngine(config);
    uint16_t failed = 0, missed = 0;
    {
      auto w = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
      ASSERT_EQ(WriteSession(*w, 2, 8).ended, OXL_OK);
      int32_t number = 0;
      uint16_t first = 0;
      ASSERT_EQ(w->GotoNewSession(&number).code(), OXL_OK);
      failed = static_cast<uint16_t>(number);
      ASSERT_EQ(w->StartSession(failed, 1, &first).code(), OXL_OK);
      for (uint32_t b = 0; b < 3; ++b) ASSERT_EQ(WritePattern(*w, failed, 0, b), OXL_OK);
      // The writer goes away mid-session: the session is marked failed.
      ASSERT_EQ(engine->CloseHandle(w->id()).code(), OXL_OK);
    }
    missed = WriteWithout(*engine, 2, 2, 8);
    ASSERT_NE(missed, 0);
    const std::string path = CartPath(dir.path(), 2);
    const std::string before = FileBytes(path);
    uint16_t build = 0, rebuild = 0;
    ASSERT_EQ(engine->Rebuild(0, &build, &rebuild).code(), OXL_OK);
    ASSERT_EQ(rebuild, 2);
    storage.FailCall(StorageCall::kWrite, 3, EIO, "drive2-0.cart");
    OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
    EXPECT_EQ(engine->RebuildMedia(0, build, rebuild, results).code(), OXL_E_IO);
    EXPECT_EQ(FileBytes(path), before) << "the old copy was touched";
    // With drive 1 failed, drive 2's own copy still gives the sessions it held.
    ASSERT_TRUE(engine->SetDriveState(1, true).ok());
    EXPECT_EQ(ReadBack(*engine, 1, 2), std::vector<std::string>(2, Whole(8)));
    ASSERT_TRUE(engine->SetDriveState(1, false).ok());

    ASSERT_EQ(engine->RebuildMedia(0, build, rebuild, results).code(), OXL_OK);
    bool sawFailed = false;
    for (const PartSummary& p : engine->FindDrive(2)->Loaded()->Parts()) {
      if (p.session != failed) continue;
      EXPECT_EQ(p.end, PartEnd::kFailed);
      sawFailed = true;
    }
    EXPECT_TRUE(sawFailed);
    ASSERT_TRUE(engine->SetDriveState(1, true).ok());
    EXPECT_EQ(ReadBack(*engine, 1, 2), std::vector<std::string>(2, Whole(8)));
    EXPECT_EQ(ReadBack(*engine, missed, 2), std::vector<std::string>(2, Whole(8)));
    EXPECT_EQ(ReadBack(*engine, failed, 1),
              std::vector<std::string>{"0 1 2 =" + std::to_string(OXL_E_SESSION_FAILED)});
  }
}

// Two members each missed a session: each lacks what the other holds. Rebuilding one takes its
// own blocks where it holds them and rebuilds only what it lacks, finding every row of each
// session (also those whose maps only it held); then the other is rebuilt, and after both any
// one member may fail.
TEST(IntegrityTest, MembersThatEachMissedASessionAreRebuiltOneAfterTheOther) {
  for (uint16_t unitKiB : {64, 128}) {
    SCOPED_TRACE(std::to_string(unitKiB) + " KiB units");
    TempDir dir;
    EngineConfig config = SmallLibrary(dir.path(), 5, {1, 2, 3});
    config.raids[0].stripeSize = unitKiB;
    auto engine = OpenEngine(config);
    std::vector<uint16_t> sessions;
    for (uint16_t missing : {1, 2}) {
      sessions.push_back(WriteWithout(*engine, missing, 3, 7));
      ASSERT_NE(sessions.back(), 0);
    }
    for (int round = 0; round < 2; ++round) {
      uint16_t build = 0, rebuild = 0;
      ASSERT_EQ(engine->Rebuild(0, &build, &rebuild).code(), OXL_OK) << "round " << round;
      EXPECT_EQ(build, 3);
      OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
      ASSERT_EQ(engine->RebuildMedia(0, build, rebuild, results).code(), OXL_OK)
          << "round " << round << ": drive " << rebuild;
    }
    uint16_t build = 0, rebuild = 0;
    EXPECT_EQ(engine->Rebuild(0, &build, &rebuild).code(), OXL_E_NOTHING_TO_REBUILD);
    for (uint16_t failed : {1, 2, 3}) {
      SCOPED_TRACE("drive failed: " + std::to_string(failed));
      ASSERT_TRUE(engine->SetDriveState(failed, true).ok());
      for (uint16_t session : sessions) {
        EXPECT_EQ(ReadBack(*engine, session, 3), std::vector<std::string>(3, Whole(7)));
      }
      ASSERT_TRUE(engine->SetDriveState(failed, false).ok());
    }
  }
}

// A RAID 6 session written while drives 1 and 4 failed: its first row holds P on drive 1, Q
// (with the row maps) on drive 2, data on drives 3 and 4, so only drive 3's data and drive 2's
// Q were written. With drive 2 failed too, a rebuild of drive 1 knows the row from drive 3
// alone: drive 4's units may have held blocks, and a P made without them would pass for whole
// (later reads found no parity for drive 4's blocks). The rebuild refuses; once drive 2 is
// back it rebuilds, and the session reads whole with drive 4 and any one other failed.
TEST(IntegrityTest, ARebuildRefusesARowWhoseMapAndSomeDataNoMemberReadHolds) {
  TempDir dir;
  EngineConfig config = SmallLibrary(dir.path(), 6, {1, 2, 3, 4});
  config.raids[0].stripeSize = 256;  // four blocks a unit: the session stays in its first row
  auto engine = OpenEngine(config);
  ASSERT_TRUE(engine->SetDriveState(1, true).ok());
  ASSERT_TRUE(engine->SetDriveState(4, true).ok());
  uint16_t session = 0;
  {
    auto w = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
    const Written written = WriteSession(*w, 2, 3);
    ASSERT_EQ(written.ended, OXL_OK);
    session = written.session;
    ASSERT_EQ(engine->CloseHandle(w->id()).code(), OXL_OK);
  }
  ASSERT_TRUE(engine->SetDriveState(1, false).ok());
  ASSERT_TRUE(engine->SetDriveState(4, false).ok());
  ASSERT_TRUE(engine->SetDriveState(2, true).ok());
  OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
  const Status refused = engine->RebuildMedia(0, 3, 1, results);
  EXPECT_EQ(refused.code(), OXL_E_MEDIA_ERROR) << refused.ToString();
  ASSERT_TRUE(engine->SetDriveState(2, false).ok());
  EXPECT_EQ(ReadBack(*engine, session, 2), std::vector<std::string>(2, Whole(3)));
  ASSERT_EQ(engine->RebuildMedia(0, 3, 1, results).code(), OXL_OK);
  // Drive 4 never got the session: with it, any one other drive may fail.
  ASSERT_TRUE(engine->SetDriveState(4, true).ok());
  for (uint16_t failed : {1, 2, 3}) {
    SCOPED_TRACE("drives failed: 4 and " + std::to_string(failed));
    ASSERT_TRUE(engine->SetDriveState(failed, true).ok());
    EXPECT_EQ(ReadBack(*engine, session, 2), std::vector<std::string>(2, Whole(3)));
    ASSERT_TRUE(engine->SetDriveState(failed, false).ok());
  }
}

// A rebuild never writes over sessions that only the member to be rebuilt holds: asked to
// rebuild a mirror member from a blank cartridge, it refuses, and the sessions still read.
TEST(IntegrityTest, ARebuildFromAMemberThatLacksSessionsIsRefused) {
  TempDir dir;
  auto engine = OpenEngine(SmallLibrary(dir.path(), 1, {1, 2}));
  uint16_t session = 0;
  {
    auto w = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
    const Written written = WriteSession(*w, 1, 6);
    ASSERT_EQ(written.ended, OXL_OK);
    session = written.session;
    ASSERT_EQ(engine->CloseHandle(w->id()).code(), OXL_OK);
  }
  std::string path;
  ASSERT_EQ(engine->LoadBlank(1, &path).code(), OXL_OK);
  OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
  const Status s = engine->RebuildMedia(0, 1, 2, results);
  EXPECT_EQ(s.code(), OXL_E_SEQUENCE);
  EXPECT_NE(s.context().find("drive 2 holds session 1, which drive 1 does not"), std::string::npos)
      << s.context();
  // The way round is what a rebuild names: the blank one is written from the other.
  uint16_t build = 0, rebuild = 0;
  ASSERT_EQ(engine->Rebuild(0, &build, &rebuild).code(), OXL_OK);
  EXPECT_EQ(build, 2);
  EXPECT_EQ(rebuild, 1);
  ASSERT_EQ(engine->RebuildMedia(0, build, rebuild, results).code(), OXL_OK);
  for (uint16_t failed : {2, 1}) {
    SCOPED_TRACE("drive failed: " + std::to_string(failed));
    ASSERT_TRUE(engine->SetDriveState(failed, true).ok());
    EXPECT_EQ(ReadBack(*engine, session, 1), std::vector<std::string>{Whole(6)});
    ASSERT_TRUE(engine->SetDriveState(failed, false).ok());
  }
}

// The rebuilt cartridge took the old one's name but cannot be opened: the old one's file is no
// longer the cartridge, so nothing more is written to it (a backup fails rather than write to a
// file no name leads to), and after a restart the rebuilt cartridge is there.
TEST(IntegrityTest, ARebuiltCartridgeThatCannotBeOpenedLeavesTheOldOneWritingNothing) {
  TempDir dir;
  FaultStorage storage(PosixStorage());
  EngineConfig config = SmallLibrary(dir.path(), 1, {1, 2});
  config.storage = &storage;
  auto engine = OpenEngine(config);
  const uint16_t missed = WriteWithout(*engine, 2, 1, 6);
  ASSERT_NE(missed, 0);
  uint16_t build = 0, rebuild = 0;
  ASSERT_EQ(engine->Rebuild(0, &build, &rebuild).code(), OXL_OK);
  ASSERT_EQ(rebuild, 2);
  // The first open is the new file's making, the second its opening under the old name.
  storage.FailCall(StorageCall::kOpen, 2, EMFILE, "drive2-0.cart");
  OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
  EXPECT_EQ(engine->RebuildMedia(0, build, rebuild, results).code(), OXL_E_IO);
  {
    auto w = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
    int32_t number = 0;
    EXPECT_NE(w->GotoNewSession(&number).code(), OXL_OK) << "a session started on drive 2";
    ASSERT_EQ(engine->CloseHandle(w->id()).code(), OXL_OK);
  }
  engine.reset();
  config.storage = &PosixStorage();
  engine = OpenEngine(config);
  ASSERT_TRUE(engine->SetDriveState(1, true).ok());
  EXPECT_EQ(ReadBack(*engine, missed, 1), std::vector<std::string>{Whole(6)});
}

// A rebuild holds no lock of the library while it writes: meanwhile the other RAID device backs
// up and restores, the library's views answer, and whatever would use the rebuilt device's tape
// set answers 153 while status tells what runs; afterwards all is as before.
TEST(IntegrityTest, ARebuildRunsBesideTheRestOfTheLibrary) {
  TempDir dir;
  FaultStorage storage(PosixStorage());
  EngineConfig config = SmallLibrary(dir.path(), 1, {1, 2});
  config.raids.push_back({1, 0, 64, {3, 4}});
  config.storage = &storage;
  auto engine = OpenEngine(config);
  const uint16_t session = WriteWithout(*engine, 2, 1, 8);
  ASSERT_NE(session, 0);
  uint16_t build = 0, rebuild = 0;
  ASSERT_EQ(engine->Rebuild(0, &build, &rebuild).code(), OXL_OK);
  storage.PauseAt(StorageCall::kWrite, 1, ".rebuild");
  int32_t rebuilt = -1;
  std::thread rebuilding([&] {
    OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
    rebuilt = engine->RebuildMedia(0, build, rebuild, results).code();
  });
  storage.WaitPaused();
  double done = 0;
  EXPECT_EQ(engine->Activity(0, &done), "rebuilding drive 2 from drive 1");
  EXPECT_EQ(engine->Activity(1, &done), "");
  OXLRAIDInfo info{};
  EXPECT_EQ(engine->RaidInfo(0, &info).code(), OXL_OK);
  EXPECT_NE(engine->MagazineText().find("drive 2 slot 0"), std::string::npos);
  {
    auto other = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE, "RGROUP1");
    const Written written = WriteSession(*other, 1, 4);
    EXPECT_EQ(written.ended, OXL_OK);
    ASSERT_EQ(engine->CloseHandle(other->id()).code(), OXL_OK);
    EXPECT_EQ(ReadBack(*engine, written.session, 1, 1000, "RGROUP1"),
              std::vector<std::string>{Whole(4)});
  }
  uint32_t id = 0;
  ASSERT_TRUE(engine->CreateHandle(OXL_OPEN_SESSION, "TEST", &id).ok());
  EXPECT_EQ(engine->FindHandle(id)->SelectGroup("RGROUP0", OXL_ACCESS_READ).code(),
            OXL_E_GROUP_BUSY);
  ASSERT_TRUE(engine->CloseHandle(id).ok());
  OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
  EXPECT_EQ(engine->Erase(0, results).code(), OXL_E_GROUP_BUSY);
  EXPECT_EQ(engine->Eject(0, results).code(), OXL_E_GROUP_BUSY);
  EXPECT_EQ(engine->Rebuild(0, &build, &rebuild).code(), OXL_E_GROUP_BUSY);
  std::string path;
  EXPECT_EQ(engine->LoadBlank(1, &path).code(), OXL_E_GROUP_BUSY);
  storage.Resume();
  rebuilding.join();
  EXPECT_EQ(rebuilt, OXL_OK);
  EXPECT_EQ(engine->Activity(0, &done), "");
  EXPECT_EQ(engine->Rebuild(0, &build, &rebuild).code(), OXL_E_NOTHING_TO_REBUILD);
  ASSERT_TRUE(engine->SetDriveState(1, true).ok());
  EXPECT_EQ(ReadBack(*engine, session, 1), std::vector<std::string>{Whole(8)});
}

// A cartridge failed already (the disk filled while its queue was written: the index holds
// records that never reached the file) stays failed when an erase that would put it right
// fails too: nothing is appended after records that are not there, and the next session, once
// the fault is gone, starts on the log as the file holds it and reads back whole.
TEST(IntegrityTest, AFailedEraseLeavesTheCartridgeFailedUntilItIsPutRight) {
  struct Case {
    const char* name;
    StorageCall call;
  };
  const Case cases[] = {{"the label's write fails", StorageCall::kWrite},
                        {"the cut fails", StorageCall::kTruncate},
                        {"the sync fails", StorageCall::kSync}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultStorage storage(PosixStorage());
    EngineConfig config = SmallLibrary(dir.path(), 0, {1});
    config.storage = &storage;
    auto engine = OpenEngine(config);
    {
      auto w = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
      ASSERT_EQ(WriteSession(*w, 1, 20).ended, OXL_OK);
      // The next session's queue meets a full disk half way through its second block.
      int32_t number = 0;
      uint16_t first = 0;
      ASSERT_EQ(w->GotoNewSession(&number).code(), OXL_OK);
      const auto session = static_cast<uint16_t>(number);
      ASSERT_EQ(w->StartSession(session, 1, &first).code(), OXL_OK);
      storage.TearWrite(1, sizeof(RecordHeader) + OXL_BLOCK_SIZE + 5000, ENOSPC, "drive1-0.cart");
      for (uint32_t b = 0; b < 3 * Cartridge::kQueuedRecords; ++b) {
        (void)WritePattern(*w, session, 0, b);
      }
      EXPECT_EQ(w->EndSession().code(), OXL_E_IO);
      ASSERT_EQ(engine->CloseHandle(w->id()).code(), OXL_OK);
    }
    storage.FailCall(c.call, 1, EIO, "drive1-0.cart");
    OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
    EXPECT_EQ(engine->Erase(0, results).code(), OXL_E_IO);
    auto w = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
    const Written next = WriteSession(*w, 1, 5);
    ASSERT_EQ(next.ended, OXL_OK);
    ASSERT_EQ(engine->CloseHandle(w->id()).code(), OXL_OK);
    EXPECT_EQ(ReadBack(*engine, next.session, 1), std::vector<std::string>{Whole(5)});
    CartridgeCheck check;
    ASSERT_TRUE(CheckCartridge(CartPath(dir.path(), 1), &check).ok());
    EXPECT_TRUE(CheckIsClean(check)) << FormatCartridgeCheck(check);
  }
}

// The end record of a session goes to the disk only after the blocks it vouches for: each
// member's last calls of a session end are a sync, the end record's write, a sync.
TEST(IntegrityTest, BlocksAreSyncedBeforeTheEndRecordThatVouchesForThem) {
  for (const Device& d : {Device{"one drive", 0, {1}}, Device{"RAID 5 of 3", 5, {1, 2, 3}}}) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    FaultStorage storage(PosixStorage());
    EngineConfig config = SmallLibrary(dir.path(), d.level, d.members);
    config.storage = &storage;
    auto engine = OpenEngine(config);
    auto w = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
    storage.ClearCalls();
    ASSERT_EQ(WriteSession(*w, 2, 30).ended, OXL_OK);
    for (uint16_t m : d.members) {
      const std::string file = "drive" + std::to_string(m) + "-0.cart";
      std::vector<std::string> calls;
      for (const std::string& call : storage.Calls()) {
        // The log's checkpoint in the label's page, written after the sync, counts for nothing.
        const bool checkpoint = call.find(file + " 1024+") != std::string::npos ||
                                call.find(file + " 2048+") != std::string::npos;
        if (call.find(" " + file) != std::string::npos && !checkpoint) {
          calls.push_back(call.substr(0, 5));
        }
      }
      ASSERT_GE(calls.size(), 3u) << file;
      EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
                (std::vector<std::string>{"sync ", "write", "sync "}))
          << file;
    }
  }
}

// A crash of the host in the middle of a session end: writeback may have put any page written
// since the last sync on the disk. Whatever it put there, a session that reads as ended reads
// every block back whole; the sessions ended before stay whole.
TEST(IntegrityTest, ACrashInASessionEndNeverLeavesAnEndRecordOverMissingBlocks) {
  for (int syncs = 1; syncs <= 2; ++syncs) {
    for (uint32_t seed = 1; seed <= 8; ++seed) {
      SCOPED_TRACE("crash at sync " + std::to_string(syncs) + ", seed " + std::to_string(seed));
      TempDir dir;
      EngineConfig config = SmallLibrary(dir.path(), 0, {1});
      uint16_t session = 0;
      {
        FaultStorage storage(PosixStorage());
        config.storage = &storage;
        auto engine = OpenEngine(config);
        auto w = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
        ASSERT_EQ(WriteSession(*w, 1, 4).ended, OXL_OK);
        storage.CrashAt(StorageCall::kSync, syncs, "drive1-0.cart");
        const Written crashed = WriteSession(*w, 1, 40);
        EXPECT_NE(crashed.ended, OXL_OK);
        session = crashed.session;
        engine.reset();
        ASSERT_TRUE(storage.ScrambleUnsyncedData(".cart", seed).ok());
      }
      config.storage = &PosixStorage();
      auto engine = OpenEngine(config);
      EXPECT_EQ(ReadBack(*engine, 1, 1), std::vector<std::string>{Whole(4)});
      const std::vector<std::string> read = ReadBack(*engine, session, 1);
      ASSERT_EQ(read.size(), 1u);
      const bool ended = read[0].size() >= 4 && read[0].substr(read[0].size() - 4) == "=161";
      if (ended) {
        EXPECT_EQ(read[0], Whole(40));
      }
      EXPECT_EQ(read[0].find("WRONG"), std::string::npos) << read[0];
    }
  }
}

// New names in the home are made durable: the cartridges made at the first start, a blank
// cartridge loaded later and the replaced magazines.state are all synced in their directory
// before the operation that made them returns.
TEST(IntegrityTest, NewNamesAreSyncedInTheirDirectory) {
  TempDir dir;
  FaultStorage storage(PosixStorage());
  EngineConfig config = SmallLibrary(dir.path(), 0, {1});
  config.storage = &storage;
  auto engine = OpenEngine(config);
  EXPECT_EQ(storage.UnsyncedNames(), std::vector<std::string>{});
  std::string path;
  ASSERT_EQ(engine->LoadBlank(1, &path).code(), OXL_OK);
  EXPECT_EQ(storage.UnsyncedNames(), std::vector<std::string>{});
  OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
  ASSERT_EQ(engine->Eject(0, results).code(), OXL_OK);  // magazines.state replaced
  EXPECT_EQ(storage.UnsyncedNames(), std::vector<std::string>{});
  EXPECT_GT(storage.Count(StorageCall::kSyncDir), 0);
}

}  // namespace
}  // namespace tapeengine
