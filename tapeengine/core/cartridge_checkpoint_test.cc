// The log's checkpoint: a load follows the chain of end records from it and reads only what the
// sessions need, and whatever becomes of the checkpoint (none, torn, another label's, a chain
// that breaks, records after it) the cartridge loads as a load record by record would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/posix_file.h"
#include "tapeengine/core/cartridge.h"
#include "tapeengine/core/checksum.h"
#include "tapeengine/core/engine_testing.h"
#include "tapeengine/core/storage_testing.h"

namespace tapeengine {
namespace {

using testing::FaultStorage;
using testing::FillBlock;
using testing::StorageCall;
using testing::TempDir;

constexpr uint32_t kBlock = 512;

// Appends session `s` of two streams of `blocks` blocks each; ended (and synced) unless `open`.
void AppendSession(Cartridge& c, uint16_t s, uint32_t blocks, bool open = false) {
  ControlInfo info;
  info.sessionId = 1000 + s;
  ASSERT_TRUE(c.AppendControl(kSessionStart, s, 1, 2, info).ok());
  std::vector<uint8_t> data(kBlock);
  SessionExtent extent;
  extent.sessionId = info.sessionId;
  extent.streams.assign(2, StreamExtent{0, blocks, 0});
  for (uint32_t b = 0; b < blocks; ++b) {
    for (uint16_t st = 0; st < 2; ++st) {
      FillBlock(data.data(), kBlock, s, st, b);
      RecordHeader h{};
      h.session = s;
      h.stream = st;
      h.volume = 1;
      h.blockIndex = b;
      h.rawLength = h.storedLength = kBlock;
      h.payloadChecksum = BlockChecksum(data.data(), kBlock);
      extent.streams[st].digest = ExtendDigest(extent.streams[st].digest, h.payloadChecksum);
      ASSERT_TRUE(c.AppendBlock(h, data.data(), UINT64_MAX).ok());
    }
  }
  if (open) return;
  ASSERT_TRUE(c.Sync().ok());
  info.extent = &extent;
  info.member = 0;
  ASSERT_TRUE(c.AppendControl(kSessionEnd, s, 1, 2, info).ok());
  ASSERT_TRUE(c.Sync().ok());
}

// Everything a load makes of a cartridge, every part's block lists read: one line a part.
std::vector<std::string> Index(const Cartridge& c) {
  std::vector<std::string> out;
  for (const PartSummary& p : c.Parts()) {
    SessionPart part;
    EXPECT_TRUE(c.FindPart(p.session, &part));
    std::string line = "session " + std::to_string(p.session) + " end " +
                       std::to_string(static_cast<int>(part.end)) + " id " +
                       std::to_string(part.sessionId) + (part.damaged ? " damaged" : "") +
                       (part.extent ? " vouched" : "");
    for (size_t st = 0; st < part.streams.size(); ++st) {
      line += " |";
      for (const BlockLocation& b : part.streams[st]) {
        line += " " + std::to_string(b.blockIndex) + "@" + std::to_string(b.offset);
      }
    }
    out.push_back(line);
  }
  return out;
}

void Poke(const std::string& path, uint64_t offset, std::vector<uint8_t> bytes) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR));
  ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
}

LogCheckpoint ReadSlot(const std::string& path, size_t slot) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY));
  LogCheckpoint c{};
  EXPECT_EQ(::pread(fd.get(), &c, sizeof c, static_cast<off_t>(kCheckpointSlots[slot])),
            static_cast<ssize_t>(sizeof c));
  return c;
}

// What a load record by record makes of the file: both checkpoint slots cleared on a copy.
std::vector<std::string> IndexWithoutCheckpoint(const std::string& path, const TempDir& dir) {
  const std::string copy = dir.path() + "/copy.cart";
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
  for (uint64_t slot : kCheckpointSlots) Poke(copy, slot, std::vector<uint8_t>(64, 0));
  std::unique_ptr<Cartridge> c;
  EXPECT_TRUE(Cartridge::Open(copy, &c).ok());
  return c ? Index(*c) : std::vector<std::string>{};
}

TEST(CartridgeCheckpointTest, ALoadReadsWhatSessionsNeedNotEveryRecord) {
  TempDir dir;
  const std::string path = dir.path() + "/c.cart";
  {
    std::unique_ptr<Cartridge> c;
    ASSERT_TRUE(Cartridge::Create(path, CartridgeLabel{}, &c).ok());
    for (uint16_t s = 1; s <= 20; ++s) AppendSession(*c, s, 50);
  }
  FaultStorage storage(PosixStorage());
  std::unique_ptr<Cartridge> c;
  LoadReport report;
  ASSERT_TRUE(Cartridge::Open(storage, path, &c, &report).ok());
  // The label and its page's two slots, then each part's end and start record (a header and
  // a payload read each): 2100 records, about 80 reads.
  EXPECT_LE(storage.Count(StorageCall::kRead), 3 + 20 * 4);
  EXPECT_EQ(c->Records(), 20u * (2 + 100));
  EXPECT_EQ(report.validEnd, report.fileSize);
  EXPECT_EQ(Index(*c), IndexWithoutCheckpoint(path, dir));
}

TEST(CartridgeCheckpointTest, WhateverBecomesOfTheCheckpointTheLoadIsAsARecordByRecordOne) {
  struct Case {
    const char* name;
    // Changes the file of five ended sessions (the checkpoint in slot `newest`).
    void (*change)(const std::string& path, size_t newest);
    bool damaged;  // a part reads as damaged
  };
  const Case cases[] = {
      {"no checkpoint (a cartridge written before)",
       [](const std::string& path, size_t) {
         for (uint64_t slot : kCheckpointSlots) Poke(path, slot, std::vector<uint8_t>(64, 0));
       },
       false},
      {"the newest slot torn: the one before is taken",
       [](const std::string& path, size_t newest) {
         Poke(path, kCheckpointSlots[newest] + 12, {0xFF, 0xFF});
       },
       false},
      {"a checkpoint of another label",
       [](const std::string& path, size_t newest) {
         LogCheckpoint c = ReadSlot(path, newest);
         c.labelId ^= 1;
         c.checksum = Crc32c(0, &c, offsetof(LogCheckpoint, checksum));
         std::vector<uint8_t> bytes(sizeof c);
         std::memcpy(bytes.data(), &c, sizeof c);
         Poke(path, kCheckpointSlots[newest], bytes);
         Poke(path, kCheckpointSlots[1 - newest], std::vector<uint8_t>(64, 0));
       },
       false},
      {"a checkpoint past the file's end",
       [](const std::string& path, size_t newest) {
         LogCheckpoint c = ReadSlot(path, newest);
         c.lastEnd += 1 << 20;
         c.logEnd += 1 << 20;
         c.checksum = Crc32c(0, &c, offsetof(LogCheckpoint, checksum));
         std::vector<uint8_t> bytes(sizeof c);
         std::memcpy(bytes.data(), &c, sizeof c);
         Poke(path, kCheckpointSlots[newest], bytes);
       },
       false},
      {"an end record in the chain damaged",
       [](const std::string& path, size_t newest) {
         const LogCheckpoint c = ReadSlot(path, newest);
         // The end record before the last: the last one's payload names it.
         platform::UniqueFd fd(::open(path.c_str(), O_RDONLY));
         PartEndHead head;
         ASSERT_EQ(::pread(fd.get(), &head, sizeof head,
                           static_cast<off_t>(c.lastEnd + sizeof(RecordHeader))),
                   static_cast<ssize_t>(sizeof head));
         Poke(path, head.prevEnd + 3, {0x77});
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/c.cart";
    const std::string intact = dir.path() + "/intact.cart";
    {
      std::unique_ptr<Cartridge> cart;
      ASSERT_TRUE(Cartridge::Create(path, CartridgeLabel{}, &cart).ok());
      for (uint16_t s = 1; s <= 5; ++s) AppendSession(*cart, s, 6);
    }
    std::filesystem::copy_file(path, intact);
    const size_t newest = ReadSlot(path, 0).sequence > ReadSlot(path, 1).sequence ? 0 : 1;
    c.change(path, newest);
    std::unique_ptr<Cartridge> cart;
    ASSERT_TRUE(Cartridge::Open(path, &cart).ok());
    const std::vector<std::string> index = Index(*cart);
    EXPECT_EQ(index, IndexWithoutCheckpoint(path, dir));
    if (!c.damaged) {
      std::unique_ptr<Cartridge> whole;
      ASSERT_TRUE(Cartridge::Open(intact, &whole).ok());
      EXPECT_EQ(index, Index(*whole));
    } else {
      EXPECT_NE(index, IndexWithoutCheckpoint(intact, dir));
    }
  }
}

// The newest checkpoint's slot index of the file at `path`.
size_t NewestSlot(const std::string& path) {
  return ReadSlot(path, 0).sequence > ReadSlot(path, 1).sequence ? 0 : 1;
}

// The offsets of the start and end record of the last session the checkpoint names.
void LastSessionRecords(const std::string& path, uint64_t* start, uint64_t* end) {
  const LogCheckpoint c = ReadSlot(path, NewestSlot(path));
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY));
  PartEndHead head;
  ASSERT_EQ(
      ::pread(fd.get(), &head, sizeof head, static_cast<off_t>(c.lastEnd + sizeof(RecordHeader))),
      static_cast<ssize_t>(sizeof head));
  *start = head.partStart;
  *end = c.lastEnd;
}

// A log whose last session's control records were damaged after it was synced (a bad spot on
// the tape, a flipped bit): the checkpoint says the log was synced past them, so the damage is
// a damaged stretch, never a torn tail to cut, and the session's number is never given again,
// also where no record of the session can be read any more. Without a checkpoint (a cartridge
// written before) the damage after the last whole end record is the torn tail, as always.
TEST(CartridgeCheckpointTest, DamageBeforeTheCheckpointsEndIsNeverCutNorItsNumbersReused) {
  struct Case {
    const char* name;
    uint32_t lastBlocks;  // blocks of each of the two streams of the last session, 3
    int checkpoint;       // the checkpoint's version, 0 for none
    bool cut;             // the load cuts the log at the last session's start
    uint16_t lastSession;
    uint16_t numberedTo;
  };
  const Case cases[] = {
      {"its start and end record damaged", 6, 2, false, 3, 3},
      {"a session of no block: every record of it damaged", 0, 2, false, 2, 3},
      {"a version 1 checkpoint, which keeps no session number", 6, 1, false, 3, 3},
      {"no checkpoint", 6, 0, true, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/c.cart";
    {
      std::unique_ptr<Cartridge> cart;
      ASSERT_TRUE(Cartridge::Create(path, CartridgeLabel{}, &cart).ok());
      AppendSession(*cart, 1, 6);
      AppendSession(*cart, 2, 6);
      AppendSession(*cart, 3, c.lastBlocks);
    }
    uint64_t start = 0, end = 0;
    ASSERT_NO_FATAL_FAILURE(LastSessionRecords(path, &start, &end));
    const uint64_t size = std::filesystem::file_size(path);
    if (c.checkpoint == 0) {
      for (uint64_t slot : kCheckpointSlots) Poke(path, slot, std::vector<uint8_t>(64, 0));
    } else if (c.checkpoint == 1) {
      // The same checkpoint as version 1 wrote it: its checksum after labelId.
      const size_t newest = NewestSlot(path);
      LogCheckpoint cp = ReadSlot(path, newest);
      cp.version = 1;
      std::vector<uint8_t> bytes(sizeof cp, 0);
      constexpr size_t kV1Checked = offsetof(LogCheckpoint, lastSession);
      std::memcpy(bytes.data(), &cp, kV1Checked);
      const uint32_t crc = Crc32c(0, bytes.data(), kV1Checked);
      std::memcpy(bytes.data() + kV1Checked, &crc, sizeof crc);
      Poke(path, kCheckpointSlots[newest], bytes);
      Poke(path, kCheckpointSlots[1 - newest], std::vector<uint8_t>(64, 0));
    }
    Poke(path, start + 5, {0xA5});
    Poke(path, end + 5, {0xA5});

    std::unique_ptr<Cartridge> cart;
    LoadReport report;
    ASSERT_TRUE(Cartridge::Open(path, &cart, &report).ok());
    EXPECT_EQ(std::filesystem::file_size(path), c.cut ? start : size);
    EXPECT_EQ(report.tornReason.empty(), !c.cut) << report.tornReason;
    EXPECT_EQ(cart->LastSession(), c.lastSession);
    EXPECT_EQ(cart->SessionsNumberedTo(), c.numberedTo);
    SessionPart part;
    if (c.lastSession == 3) {
      ASSERT_TRUE(cart->FindPart(3, &part));
      EXPECT_TRUE(part.damaged);
      EXPECT_NE(part.end, PartEnd::kEnded);
      EXPECT_EQ(part.blocks, 2 * c.lastBlocks);
    }
    // The next session's end keeps the number on: a load after it knows it too.
    if (!c.cut) {
      AppendSession(*cart, static_cast<uint16_t>(c.numberedTo + 1), 2);
      cart.reset();
      ASSERT_TRUE(Cartridge::Open(path, &cart).ok());
      EXPECT_EQ(cart->SessionsNumberedTo(), c.numberedTo + 1);
    }
  }
}

// Records after the checkpoint are read as a load always read them: an open session's whole
// records are taken, its torn tail is cut, and the next session's end moves the checkpoint.
TEST(CartridgeCheckpointTest, RecordsAfterTheCheckpointAreReadAndATornTailCut) {
  TempDir dir;
  const std::string path = dir.path() + "/c.cart";
  uint64_t tornAt = 0;
  {
    std::unique_ptr<Cartridge> c;
    ASSERT_TRUE(Cartridge::Create(path, CartridgeLabel{}, &c).ok());
    for (uint16_t s = 1; s <= 3; ++s) AppendSession(*c, s, 6);
    AppendSession(*c, 4, 5, /*open=*/true);
    ASSERT_TRUE(c->Flush().ok());
    tornAt = kLabelSize + c->LogBytes();
  }
  Poke(path, tornAt, {1, 2, 3, 4, 5, 6, 7});  // half a header after the last whole record
  std::unique_ptr<Cartridge> c;
  LoadReport report;
  ASSERT_TRUE(Cartridge::Open(path, &c, &report).ok());
  EXPECT_EQ(report.tornReason, "partial record header");
  EXPECT_EQ(std::filesystem::file_size(path), tornAt);
  EXPECT_EQ(c->LastSession(), 4);
  SessionPart part;
  ASSERT_TRUE(c->FindPart(4, &part));
  EXPECT_EQ(part.end, PartEnd::kOpen);
  EXPECT_EQ(part.blocks, 10u);
  EXPECT_EQ(Index(*c), IndexWithoutCheckpoint(path, dir));
}

}  // namespace
}  // namespace tapeengine
