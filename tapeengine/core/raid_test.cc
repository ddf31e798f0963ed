// RAID devices: a mirror that reads through a failed member and is rebuilt, a mirror member
// with a damaged block, a striped device with a failed drive, compression and its capacity,
// the corrupt-block fault, and the device records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "tapeengine/core/engine_testing.h"

namespace tapeengine {
namespace {

using namespace testing;

// The handle must already be connected for writing. Blocks go out interleaved, block b of every
// stream before block b + 1 of the first: with 2 streams the order is stream 0 block 0, stream 1
// block 0, stream 0 block 1. The checks are EXPECT ones, so a failed step is reported and the rest
// still runs.
uint16_t WriteSimpleSession(Handle& h, uint16_t streams, uint32_t blocks) {
  int32_t session = 0;
  uint16_t first = 0;
  EXPECT_EQ(h.GotoNewSession(&session).code(), OXL_OK);
  EXPECT_EQ(h.StartSession(static_cast<uint16_t>(session), streams, &first).code(), OXL_OK);
  for (uint32_t b = 0; b < blocks; ++b) {
    for (uint16_t s = 0; s < streams; ++s) {
      EXPECT_EQ(WritePattern(h, static_cast<uint32_t>(session), s, b), OXL_OK);
    }
  }
  EXPECT_EQ(h.EndSession().code(), OXL_OK);
  return static_cast<uint16_t>(session);
}

// Reads every block of every stream; returns the first error number met, 0 when all match.
int32_t ReadSimpleSession(Handle& h, uint16_t session, uint16_t streams, uint32_t blocks) {
  if (Status s = h.GotoSession(session); !s.ok()) return s.code();
  std::vector<uint16_t> table(streams);
  for (uint16_t s = 0; s < streams; ++s) table[s] = s;
  uint16_t total = 0;
  if (Status s = h.StartReadSession(session, 1, streams, table.data(), &total); !s.ok()) {
    return s.code();
  }
  int32_t result = OXL_OK;
  for (uint16_t s = 0; s < streams && result == OXL_OK; ++s) {
    for (uint32_t b = 0; b < blocks && result == OXL_OK; ++b) {
      result = ReadPattern(h, session, s, b);
    }
    // One read past the last block must answer end of stream; anything else becomes -1, so a
    // stream longer than the caller expects does not pass as a match.
    if (result == OXL_OK && ReadPattern(h, session, s, 0) != OXL_E_END_OF_STREAM) result = -1;
  }
  // Reached after a failed read too, because an error only stops the loops. The session is closed
  // either way, and a test can read again on the same handle.
  EXPECT_EQ(h.EndSession().code(), OXL_OK);
  return result;
}

TEST(RaidTest, MirrorReadsThroughAFailedMemberAndRebuildMakesItWhole) {
  TempDir dir;
  auto engine = OpenEngine(SmallLibrary(dir.path(), 1, {1, 2}));
  uint16_t build = 0, rebuild = 0;
  // Nothing is written yet, so the two members hold the same and neither is stale.
  EXPECT_EQ(engine->Rebuild(0, &build, &rebuild).code(), OXL_E_NOTHING_TO_REBUILD);

  auto w = Connect(engine.get(), OXL_ACCESS_VERIFY, OXL_CONNECT_WRITE);
  uint16_t one = WriteSimpleSession(*w, 2, 10);
  // The drive fails between the sessions, so its cartridge keeps the 20 blocks of the first and
  // gets none of the 24 of the second.
  engine->SetDriveFailed(2, true);
  uint16_t two = WriteSimpleSession(*w, 3, 8);  // drive 2 misses this session
  ASSERT_EQ(w->DisconnectTape().code(), OXL_OK);
  ASSERT_EQ(w->EnumTape().code(), OXL_OK);
  ASSERT_EQ(w->ConnectToTape(OXL_CONNECT_READ, nullptr, nullptr).code(), OXL_OK);
  // Drive 2 is still marked failed here, so both sessions have to come from drive 1 alone.
  EXPECT_EQ(ReadSimpleSession(*w, one, 2, 10), OXL_OK);
  EXPECT_EQ(ReadSimpleSession(*w, two, 3, 8), OXL_OK);
  ASSERT_EQ(w->DisconnectTape().code(), OXL_OK);

  // Working again does not mean in step: the cartridge still lacks the second session, and that is
  // what makes this member the stale one.
  engine->SetDriveFailed(2, false);
  ASSERT_EQ(engine->Rebuild(0, &build, &rebuild).code(), OXL_OK);
  // Both results are drive numbers, not member positions: the source is drive 1 and the member to
  // rebuild is drive 2, which ChooseRebuild knows as indexes 0 and 1.
  EXPECT_EQ(build, 1);
  EXPECT_EQ(rebuild, 2);
  OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
  ASSERT_EQ(engine->RebuildMedia(0, build, rebuild, results).code(), OXL_OK);
  EXPECT_EQ(results[0].LDN, 2);
  EXPECT_EQ(results[0].present, 1);
  // RebuildMember writes the session starts, blocks and ends in the model's order, so the two logs
  // now agree and no stale member is left.
  EXPECT_EQ(engine->Rebuild(0, &build, &rebuild).code(), OXL_E_NOTHING_TO_REBUILD);

  // The rebuilt member alone holds everything.
  engine->SetDriveFailed(1, true);
  ASSERT_EQ(w->EnumTape().code(), OXL_OK);
  ASSERT_EQ(w->ConnectToTape(OXL_CONNECT_READ, nullptr, nullptr).code(), OXL_OK);
  EXPECT_EQ(ReadSimpleSession(*w, one, 2, 10), OXL_OK);
  EXPECT_EQ(ReadSimpleSession(*w, two, 3, 8), OXL_OK);
}

TEST(RaidTest, MirrorReadsADamagedBlockFromTheOtherMember) {
  TempDir dir;
  auto engine = OpenEngine(SmallLibrary(dir.path(), 1, {1, 2}));
  auto w = Connect(engine.get(), OXL_ACCESS_VERIFY, OXL_CONNECT_WRITE);
  uint16_t session = WriteSimpleSession(*w, 1, 5);
  ASSERT_EQ(w->DisconnectTape().code(), OXL_OK);
  {
    // One byte in the middle of block 2 of the first member.
    const std::string path = dir.path() + "/cartridges/drive1-0.cart";
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // The sum skips the label, the session start record (a header alone) and blocks 0 and 1 with
    // their headers. The header size added again in the calls below skips block 2's own header, so
    // the byte hit is number 100 of its payload. This holds only while blocks are stored
    // uncompressed.
    off_t at = static_cast<off_t>(kLabelSize + sizeof(RecordHeader) +
                                  2 * (sizeof(RecordHeader) + OXL_BLOCK_SIZE) + 100);
    uint8_t b = 0;
    ASSERT_EQ(::pread(fd, &b, 1, at + static_cast<off_t>(sizeof(RecordHeader))), 1);
    // Flipping a bit changes the byte whatever it held; a fixed value might equal what is already
    // there.
    b ^= 0x40;
    ASSERT_EQ(::pwrite(fd, &b, 1, at + static_cast<off_t>(sizeof(RecordHeader))), 1);
    ::close(fd);
  }
  ASSERT_EQ(w->EnumTape().code(), OXL_OK);
  ASSERT_EQ(w->ConnectToTape(OXL_CONNECT_READ, nullptr, nullptr).code(), OXL_OK);
  // Drive 1's copy of block 2 no longer matches its checksum, so a clean result means the block
  // came from drive 2.
  EXPECT_EQ(ReadSimpleSession(*w, session, 1, 5), OXL_OK);
  // With the other copy out of reach the same damage has to surface: blocks 0 and 1 still read,
  // then block 2 ends the read with the media error.
  engine->SetDriveFailed(2, true);
  EXPECT_EQ(ReadSimpleSession(*w, session, 1, 5), OXL_E_MEDIA_ERROR);
}

TEST(RaidTest, StripedDeviceWithAFailedDriveFailsAndCannotBeRebuilt) {
  TempDir dir;
  EngineConfig config = SmallLibrary(dir.path(), 0, {1, 2});
  // The drive is failed from the start, before any handle connects.
  config.settings.failedDrives = {2};
  auto engine = OpenEngine(config);
  uint32_t id = 0;
  ASSERT_TRUE(engine->CreateHandle(OXL_OPEN_SESSION, "TEST", &id).ok());
  auto h = engine->FindHandle(id);
  ASSERT_EQ(h->SelectGroup("RGROUP0", OXL_ACCESS_BACKUP).code(), OXL_OK);
  // A stripe tolerates no failed member, so the device is refused before any tape is connected.
  EXPECT_EQ(h->EnumTape().code(), OXL_E_DRIVE_FAILED);
  uint16_t build = 0, rebuild = 0;
  EXPECT_EQ(engine->Rebuild(0, &build, &rebuild).code(), OXL_E_NO_REDUNDANCY);
  EXPECT_EQ(engine->Rebuild(5, &build, &rebuild).code(), OXL_E_NO_SUCH_RAID);
}

TEST(RaidTest, CompressionStoresFewerBytesAndCapacityCountsThem) {
  TempDir dir;
  EngineConfig config = SmallLibrary(dir.path(), 0, {1});
  // Room for four uncompressed blocks with their headers. The 40 blocks written below fit only if
  // capacity is charged by stored size, not by raw size.
  config.settings.cartridgeCapacity = 4 * (OXL_BLOCK_SIZE + sizeof(RecordHeader));
  auto engine = OpenEngine(config);
  OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
  ASSERT_EQ(engine->SetCompression(0, true, results).code(), OXL_OK);
  OXLRAIDInfo info{};
  ASSERT_EQ(engine->RaidInfo(0, &info).code(), OXL_OK);
  EXPECT_EQ(info.capFlag, 1u);

  auto w = Connect(engine.get(), OXL_ACCESS_VERIFY, OXL_CONNECT_WRITE);
  int32_t session = 0;
  uint16_t first = 0;
  ASSERT_EQ(w->GotoNewSession(&session).code(), OXL_OK);
  ASSERT_EQ(w->StartSession(1, 1, &first).code(), OXL_OK);
  // Test chunks: zeros with a line of text, as the tools write them; far more than four fit.
  const int kBlocks = 40;
  for (int b = 0; b < kBlocks; ++b) {
    void* buf = nullptr;
    ASSERT_EQ(w->GetFreeBuffer(&buf).code(), OXL_OK);
    // The clearing gives the bytes around the text a known value, which the read side checks just
    // before the text and at the very end of the block.
    std::memset(buf, 0, OXL_BLOCK_SIZE);
    std::snprintf(static_cast<char*>(buf) + 1000, 64, "Session - 001 Stream - 000 Block - %.6d", b);
    ASSERT_EQ(w->WriteBlock(buf, 0).code(), OXL_OK) << "block " << b;
  }
  ASSERT_EQ(w->EndSession().code(), OXL_OK);
  ASSERT_EQ(w->DisconnectTape().code(), OXL_OK);
  ASSERT_EQ(w->EnumTape().code(), OXL_OK);
  ASSERT_EQ(w->ConnectToTape(OXL_CONNECT_READ, nullptr, nullptr).code(), OXL_OK);
  ASSERT_EQ(w->GotoSession(1).code(), OXL_OK);
  uint16_t table = 0, total = 0;
  ASSERT_EQ(w->StartReadSession(1, 1, 1, &table, &total).code(), OXL_OK);
  for (int b = 0; b < kBlocks; ++b) {
    void* buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(w->ReadBlock(&buf, &len, 0).code(), OXL_OK);
    // The length is that of the expanded block, not of what the tape stores.
    ASSERT_EQ(len, uint32_t{OXL_BLOCK_SIZE});
    char want[64];
    std::snprintf(want, sizeof want, "Session - 001 Stream - 000 Block - %.6d", b);
    EXPECT_STREQ(static_cast<char*>(buf) + 1000, want);
    EXPECT_EQ(static_cast<uint8_t*>(buf)[999], 0);
    EXPECT_EQ(static_cast<uint8_t*>(buf)[OXL_BLOCK_SIZE - 1], 0);
    ASSERT_EQ(w->ReleaseBuffer(buf).code(), OXL_OK);
  }
}

TEST(RaidTest, CorruptBlockFaultDeliversAChangedBlockAndNothingElse) {
  TempDir dir;
  EngineConfig config = SmallLibrary(dir.path(), 1, {1, 2});
  // The last two values are the stream and the block: stream 1, block 3.
  config.settings.corruptBlocks = {{0, 0, 1, 3}};
  auto engine = OpenEngine(config);
  auto w = Connect(engine.get(), OXL_ACCESS_VERIFY, OXL_CONNECT_WRITE);
  uint16_t session = WriteSimpleSession(*w, 2, 6);
  ASSERT_EQ(w->DisconnectTape().code(), OXL_OK);
  ASSERT_EQ(w->EnumTape().code(), OXL_OK);
  ASSERT_EQ(w->ConnectToTape(OXL_CONNECT_READ, nullptr, nullptr).code(), OXL_OK);
  ASSERT_EQ(w->GotoSession(session).code(), OXL_OK);
  uint16_t table[2] = {0, 1}, total = 0;
  ASSERT_EQ(w->StartReadSession(session, 1, 2, table, &total).code(), OXL_OK);
  for (uint16_t s = 0; s < 2; ++s) {
    for (uint32_t b = 0; b < 6; ++b) {
      void* buf = nullptr;
      uint32_t len = 0;
      // The changed block is still delivered with OXL_OK, so only comparing the contents reveals
      // it.
      ASSERT_EQ(w->ReadBlock(&buf, &len, s).code(), OXL_OK);
      bool same = BlockMatches(static_cast<uint8_t*>(buf), OXL_BLOCK_SIZE, session, s, b);
      // Exactly one of the 12 blocks may differ; a fault that spread to a neighbour would fail
      // here as well.
      EXPECT_EQ(same, !(s == 1 && b == 3)) << "stream " << s << " block " << b;
      ASSERT_EQ(w->ReleaseBuffer(buf).code(), OXL_OK);
    }
  }
}

TEST(RaidTest, FormatEraseAndTheDeviceRecords) {
  TempDir dir;
  // Drives 2 and 4 differ from member positions 0 and 1, so a mix-up of the two shows in the
  // checks below.
  EngineConfig config = SmallLibrary(dir.path(), 1, {2, 4});
  config.raids[0].stripeSize = 128;
  auto engine = OpenEngine(config);
  OXLRAIDInfo info{};
  ASSERT_EQ(engine->RaidInfo(0, &info).code(), OXL_OK);
  EXPECT_EQ(info.level, 1);
  EXPECT_EQ(info.deviceCount, 2);
  EXPECT_EQ(info.devices[0], 2);
  EXPECT_EQ(info.devices[1], 4);
  EXPECT_EQ(info.tapeFlag, 3u);
  EXPECT_EQ(info.stripSize, 128);
  EXPECT_EQ(engine->RaidInfo(1, &info).code(), OXL_E_NO_SUCH_RAID);
  uint16_t type = 9;
  EXPECT_EQ(engine->GetGroupType("RGROUP0", &type).code(), OXL_OK);
  EXPECT_EQ(type, OXL_GROUP_RAID);
  EXPECT_EQ(engine->GetGroupType("RGROUP1", &type).code(), OXL_E_NO_SUCH_GROUP);

  uint32_t admin = 0;
  ASSERT_TRUE(engine->CreateHandle(OXL_OPEN_ADMIN, "TEST", &admin).ok());
  OXLFormatParams p{};
  p.formatMode = 1;
  std::strcpy(p.tapeName, "OPERATOR TAPE");
  OXLDeviceResult results[OXL_DEVICE_RESULTS] = {};
  EXPECT_EQ(engine->FindHandle(admin)->FormatTape(3, p, results).code(), OXL_E_NO_SUCH_RAID);
  ASSERT_EQ(engine->FindHandle(admin)->FormatTape(0, p, results).code(), OXL_OK);
  EXPECT_EQ(results[0].LDN, 2);
  EXPECT_EQ(results[1].LDN, 4);
  // Two members fill two entries; the third keeps the zero it was initialized with.
  EXPECT_EQ(results[2].present, 0);
  OXLRAIDTapeInfo tape{};
  ASSERT_EQ(engine->TapeInfo(0, &tape).code(), OXL_OK);
  EXPECT_STREQ(tape.tapeName, "OPERATOR TAPE");
  EXPECT_EQ(tape.sequence, 1);
  EXPECT_EQ(tape.blockSize, OXL_BLOCK_SIZE);

  auto w = Connect(engine.get(), OXL_ACCESS_VERIFY, OXL_CONNECT_WRITE);
  int32_t open = 0;
  uint16_t first = 0;
  ASSERT_EQ(w->GotoNewSession(&open).code(), OXL_OK);
  ASSERT_EQ(w->StartSession(1, 1, &first).code(), OXL_OK);
  // A handle with a session open is refused for call order, while the later refusals, with the
  // session ended but the tape still connected, are for a busy group.
  EXPECT_EQ(w->FormatTape(0, p, results).code(), OXL_E_SEQUENCE);
  ASSERT_EQ(w->EndSession().code(), OXL_OK);
  // This becomes session 2, the one looked for after the erase.
  WriteSimpleSession(*w, 1, 2);
  EXPECT_EQ(engine->Erase(0, results).code(), OXL_E_GROUP_BUSY);
  EXPECT_EQ(engine->FindHandle(admin)->FormatTape(0, p, results).code(), OXL_E_GROUP_BUSY);
  ASSERT_EQ(w->DisconnectTape().code(), OXL_OK);
  // The same call that was refused as busy succeeds once the writer has disconnected.
  ASSERT_EQ(engine->Erase(0, results).code(), OXL_OK);
  ASSERT_EQ(w->EnumTape().code(), OXL_OK);
  ASSERT_EQ(w->ConnectToTape(OXL_CONNECT_READ, nullptr, nullptr).code(), OXL_OK);
  EXPECT_EQ(w->GotoSession(2).code(), OXL_E_NO_SUCH_SESSION);
  ASSERT_EQ(engine->TapeInfo(0, &tape).code(), OXL_OK);
  // Erasing drops the sessions but keeps the name given by the format.
  EXPECT_STREQ(tape.tapeName, "OPERATOR TAPE");
}

}  // namespace
}  // namespace tapeengine
