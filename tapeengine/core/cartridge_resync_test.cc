// Damage inside a cartridge log: the load and the checker go on at the next whole record, the
// sessions around the damage keep every block they still have and are marked damaged, so that
// their readers look for the blocks the stretch held (the engine's read lists) instead of
// passing over them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/posix_file.h"
#include "tapeengine/core/cartridge.h"
#include "tapeengine/core/cartridge_check.h"
#include "tapeengine/core/checksum.h"
#include "tapeengine/core/engine_testing.h"

namespace tapeengine {
namespace {

using testing::FillBlock;
using testing::TempDir;

constexpr uint32_t kBlock = 1000;
constexpr uint32_t kBlocksPerStream = 6;

// Where each record of the history starts: "start 2", "end 2", "2/1/3" (session/stream/block).
using Offsets = std::map<std::string, uint64_t>;

std::string Key(uint16_t session, uint16_t stream, uint32_t block) {
  return std::to_string(session) + "/" + std::to_string(stream) + "/" + std::to_string(block);
}

// Sessions 1 to 3, each ended, of two streams whose blocks alternate (0/0, 0/1, 1/0, ...).
Offsets WriteThreeSessions(const std::string& path) {
  std::unique_ptr<Cartridge> c;
  CartridgeLabel label{};
  std::strcpy(label.tapeName, "RESYNC");
  EXPECT_TRUE(Cartridge::Create(path, label, &c).ok());
  Offsets at;
  std::vector<uint8_t> data(kBlock);
  for (uint16_t s = 1; s <= 3; ++s) {
    at["start " + std::to_string(s)] = kLabelSize + c->LogBytes();
    EXPECT_TRUE(c->AppendControl(kSessionStart, s, 1, 2).ok());
    for (uint32_t b = 0; b < kBlocksPerStream; ++b) {
      for (uint16_t st = 0; st < 2; ++st) {
        FillBlock(data.data(), kBlock, s, st, b);
        RecordHeader h{};
        h.session = s;
        h.stream = st;
        h.volume = 1;
        h.blockIndex = b;
        h.rawLength = kBlock;
        h.storedLength = kBlock;
        h.payloadChecksum = BlockChecksum(data.data(), kBlock);
        at[Key(s, st, b)] = kLabelSize + c->LogBytes();
        EXPECT_TRUE(c->AppendBlock(h, data.data(), UINT64_MAX).ok());
      }
    }
    at["end " + std::to_string(s)] = kLabelSize + c->LogBytes();
    EXPECT_TRUE(c->AppendControl(kSessionEnd, s, 1, 2).ok());
    EXPECT_TRUE(c->Sync().ok());
  }
  return at;
}

void Damage(const std::string& path, uint64_t offset, size_t length, bool zero) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR));
  std::vector<uint8_t> bytes(length);
  ASSERT_EQ(::pread(fd.get(), bytes.data(), length, static_cast<off_t>(offset)),
            static_cast<ssize_t>(length));
  for (uint8_t& b : bytes) b = zero ? 0 : b ^ 0x5A;
  ASSERT_EQ(::pwrite(fd.get(), bytes.data(), length, static_cast<off_t>(offset)),
            static_cast<ssize_t>(length));
}

// Each stream of `session` read through its index: the block numbers that read back whole and
// match, "X" for a read that answers OXL_E_MEDIA_ERROR, "?" for anything else. A block that the
// damage took is not in the index at all.
std::vector<std::string> ReadStreams(const Cartridge& c, uint16_t session) {
  SessionPart part;
  if (!c.FindPart(session, &part)) return {"session missing"};
  std::vector<std::string> out;
  std::vector<uint8_t> data(kMaxStoredSize);
  for (uint16_t st = 0; st < part.streams.size(); ++st) {
    std::string seen;
    for (const BlockLocation& loc : part.streams[st]) {
      Status s = c.ReadBlock(loc, session, st, data.data());
      if (!seen.empty()) seen += " ";
      if (s.code() == OXL_E_MEDIA_ERROR) {
        seen += "X";
      } else if (s.ok() && testing::BlockMatches(data.data(), loc.storedLength, session, st,
                                                 loc.blockIndex)) {
        seen += std::to_string(loc.blockIndex);
      } else {
        seen += "?";
      }
    }
    out.push_back(seen);
  }
  return out;
}

const std::vector<std::string> kWhole = {"0 1 2 3 4 5", "0 1 2 3 4 5"};

TEST(CartridgeResyncTest, DamageIsSkippedAndThePartsAroundItAreMarked) {
  struct Case {
    const char* name;
    std::string record;  // the record the damage starts in
    int64_t shift;       // where, from that record's start
    size_t length;
    bool zero;
    std::string resumeAt;               // the record the log goes on at
    std::vector<std::string> session2;  // what session 2's streams read
    PartEnd end2;
    uint16_t volume3;
    bool damaged2, damaged3;
  };
  const Case cases[] = {
      {"a flipped byte in a block header",
       "2/1/2",
       5,
       1,
       false,
       "2/0/3",
       {"0 1 2 3 4 5", "0 1 3 4 5"},
       PartEnd::kEnded,
       1,
       true,
       false},
      // The page also ends the payload of the block before: that one fails its checksum.
      {"a zeroed page over three headers",
       "2/0/3",
       -100,
       4096,
       true,
       "2/0/5",
       {"0 1 2 5", "0 1 X 5"},
       PartEnd::kEnded,
       1,
       true,
       false},
      // Nothing tells where the streams ended: the session reads as never ended.
      {"a damaged session end", "end 2", 0, 32, false, "start 3", kWhole, PartEnd::kOpen, 1, true,
       false},
      // Its header whole, its payload (what it vouches for) not: the same for the load and the
      // checker.
      {"a damaged session end's payload", "end 2", 40, 1, false, "start 3", kWhole, PartEnd::kOpen,
       1, true, false},
      // Session 2 ended before the damage; session 3 loses only its start (its end record
      // tells its volume).
      {"a damaged session start", "start 3", 3, 2, false, "3/0/0", kWhole, PartEnd::kEnded, 1,
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/c.cart";
    const Offsets at = WriteThreeSessions(path);
    const uint64_t size = std::filesystem::file_size(path);
    const uint64_t begin = at.at(c.record) + static_cast<uint64_t>(c.shift);
    Damage(path, begin, c.length, c.zero);

    CartridgeCheck check;
    ASSERT_TRUE(CheckCartridge(path, &check).ok());
    ASSERT_EQ(check.skipped.size(), 1u);
    // The stretch begins at the first header that is bad, which the damage hit.
    const uint64_t badHeader =
        c.shift < 0 ? at.at(c.record) : begin - static_cast<uint64_t>(c.shift);
    EXPECT_EQ(check.skipped[0].begin, badHeader);
    EXPECT_EQ(check.skipped[0].end, at.at(c.resumeAt));
    EXPECT_EQ(check.tornTail, "");
    EXPECT_FALSE(CheckIsClean(check));
    EXPECT_NE(FormatCartridgeCheck(check).find("damaged stretch at " + std::to_string(badHeader)),
              std::string::npos)
        << FormatCartridgeCheck(check);
    EXPECT_EQ(check.sessions.size(), 3u);

    std::unique_ptr<Cartridge> cart;
    LoadReport report;
    ASSERT_TRUE(Cartridge::Open(path, &cart, &report).ok());
    EXPECT_EQ(report.tornReason, "");
    EXPECT_EQ(std::filesystem::file_size(path), size) << "nothing is cut";
    EXPECT_EQ(cart->LastSession(), 3);

    EXPECT_EQ(ReadStreams(*cart, 1), kWhole);
    EXPECT_EQ(ReadStreams(*cart, 2), c.session2);
    EXPECT_EQ(ReadStreams(*cart, 3), kWhole);
    // Found on load when the damage broke the chain of end records the load follows (an end
    // or start record), else when the part it lies in is first read: by now, either way.
    const std::vector<DamagedStretch> found = cart->Damaged();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].begin, check.skipped[0].begin);
    EXPECT_EQ(found[0].end, check.skipped[0].end);
    EXPECT_LE(report.skipped.size(), 1u);
    SessionPart part;
    ASSERT_TRUE(cart->FindPart(1, &part));
    EXPECT_FALSE(part.damaged);
    ASSERT_TRUE(cart->FindPart(2, &part));
    EXPECT_EQ(part.end, c.end2);
    EXPECT_EQ(part.damaged, c.damaged2);
    ASSERT_TRUE(cart->FindPart(3, &part));
    EXPECT_EQ(part.volume, c.volume3);
    EXPECT_EQ(part.end, PartEnd::kEnded);
    EXPECT_EQ(part.damaged, c.damaged3);

    // The log goes on after the damage: a new session is appended and read back.
    std::vector<uint8_t> data(kBlock);
    FillBlock(data.data(), kBlock, 4, 0, 0);
    RecordHeader h{};
    h.session = 4;
    h.volume = 1;
    h.rawLength = h.storedLength = kBlock;
    h.payloadChecksum = BlockChecksum(data.data(), kBlock);
    ASSERT_TRUE(cart->AppendControl(kSessionStart, 4, 1, 1).ok());
    ASSERT_TRUE(cart->AppendBlock(h, data.data(), UINT64_MAX).ok());
    ASSERT_TRUE(cart->AppendControl(kSessionEnd, 4, 1, 1).ok());
    ASSERT_TRUE(cart->Sync().ok());
    cart.reset();
    ASSERT_TRUE(Cartridge::Open(path, &cart, &report).ok());
    EXPECT_LE(report.skipped.size(), 1u);
    EXPECT_EQ(ReadStreams(*cart, 4), std::vector<std::string>{"0"});
    EXPECT_EQ(ReadStreams(*cart, 2), c.session2);
    EXPECT_EQ(cart->Damaged().size(), 1u);
  }
}

TEST(CartridgeResyncTest, DamageWithNothingWholeAfterItIsATornTailUnlessItWasSynced) {
  // Damage in the last records, the last block's header and the end record after it: no
  // whole record follows. Where the log's checkpoint says the log was synced past it (the
  // session ended), it is a damaged stretch that the session keeps; in a log without one (a
  // cartridge written before checkpoints) it cannot be told from a tear and the log is cut.
  for (const bool checkpoint : {true, false}) {
    SCOPED_TRACE(checkpoint ? "with the checkpoint" : "without a checkpoint");
    TempDir dir;
    const std::string path = dir.path() + "/c.cart";
    const Offsets at = WriteThreeSessions(path);
    const uint64_t size = std::filesystem::file_size(path);
    if (!checkpoint) {
      for (uint64_t slot : kCheckpointSlots) Damage(path, slot, sizeof(LogCheckpoint), true);
    }
    Damage(path, at.at("3/1/5") + 2, 1, false);
    Damage(path, at.at("end 3") + 2, 1, false);
    // The checker sees what the load will make of it.
    CartridgeCheck check;
    ASSERT_TRUE(CheckCartridge(path, &check).ok());
    EXPECT_EQ(check.tornTail, checkpoint ? "" : "bad record header");
    ASSERT_EQ(check.skipped.size(), checkpoint ? 1u : 0u);
    if (checkpoint) {
      EXPECT_EQ(check.skipped[0].begin, at.at("3/1/5"));
      EXPECT_EQ(check.skipped[0].end, size);
      EXPECT_TRUE(check.skipped[0].toSyncedEnd);
    }
    std::unique_ptr<Cartridge> cart;
    LoadReport report;
    ASSERT_TRUE(Cartridge::Open(path, &cart, &report).ok());
    EXPECT_EQ(report.tornReason, checkpoint ? "" : "bad record header");
    ASSERT_EQ(report.skipped.size(), checkpoint ? 1u : 0u);
    if (checkpoint) {
      EXPECT_EQ(report.skipped[0].end, size);
    }
    EXPECT_EQ(std::filesystem::file_size(path), checkpoint ? size : at.at("3/1/5"));
    EXPECT_EQ(ReadStreams(*cart, 3), (std::vector<std::string>{"0 1 2 3 4 5", "0 1 2 3 4"}));
    SessionPart part;
    ASSERT_TRUE(cart->FindPart(3, &part));
    EXPECT_EQ(part.damaged, checkpoint);
    EXPECT_EQ(part.end, PartEnd::kOpen);
  }
}

TEST(CartridgeResyncTest, ARecordInsideAPayloadOfAnOlderSessionIsNotTakenForTheLog) {
  // Session 2 backs up bytes that hold a whole record of session 1 (as a backup of a cartridge
  // file would). Damage to the header before them must not make the load take that record.
  TempDir dir;
  const std::string path = dir.path() + "/c.cart";
  std::unique_ptr<Cartridge> c;
  CartridgeLabel label{};
  ASSERT_TRUE(Cartridge::Create(path, label, &c).ok());
  ASSERT_TRUE(c->AppendControl(kSessionStart, 1, 1, 1).ok());
  ASSERT_TRUE(c->AppendControl(kSessionEnd, 1, 1, 1).ok());
  ASSERT_TRUE(c->AppendControl(kSessionStart, 2, 1, 1).ok());
  const uint64_t blockAt = kLabelSize + c->LogBytes();
  std::vector<uint8_t> payload(256, 0);
  RecordHeader inner{};
  inner.type = kSessionEnd;
  inner.session = 1;
  inner.payloadChecksum = BlockChecksum(nullptr, 0);
  SealHeader(&inner);
  std::memcpy(payload.data() + 64, &inner, sizeof inner);
  std::memcpy(payload.data() + 96, &inner, sizeof inner);  // followed by a valid header too
  RecordHeader h{};
  h.session = 2;
  h.volume = 1;
  h.rawLength = h.storedLength = static_cast<uint32_t>(payload.size());
  h.payloadChecksum = BlockChecksum(payload.data(), payload.size());
  ASSERT_TRUE(c->AppendBlock(h, payload.data(), UINT64_MAX).ok());
  const uint64_t endAt = kLabelSize + c->LogBytes();
  ASSERT_TRUE(c->AppendControl(kSessionEnd, 2, 1, 1).ok());
  ASSERT_TRUE(c->Sync().ok());
  c.reset();
  Damage(path, blockAt + 1, 1, false);

  LoadReport report;
  ASSERT_TRUE(Cartridge::Open(path, &c, &report).ok());
  SessionPart part;
  ASSERT_TRUE(c->FindPart(2, &part));
  EXPECT_TRUE(part.damaged);
  ASSERT_EQ(c->Damaged().size(), 1u);
  EXPECT_EQ(c->Damaged()[0].end, endAt);
  EXPECT_EQ(part.end, PartEnd::kEnded);
  ASSERT_TRUE(c->FindPart(1, &part));
  EXPECT_EQ(part.end, PartEnd::kEnded);
  EXPECT_FALSE(part.damaged);
  // As the parts' end records count them: the damaged block's record too.
  EXPECT_EQ(c->Records(), 5u);
}

}  // namespace
}  // namespace tapeengine
