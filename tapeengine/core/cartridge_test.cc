// Cartridge files: round trip, torn tails cut at any offset, damage found by the checker.
#include "tapeengine/core/cartridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "platform/posix_file.h"
#include "tapeengine/core/cartridge_check.h"
#include "tapeengine/core/checksum.h"
#include "tapeengine/core/engine_testing.h"

namespace tapeengine {
namespace {

using testing::FillBlock;
using testing::TempDir;

CartridgeLabel Label() {
  CartridgeLabel l{};
  std::strcpy(l.tapeName, "TEST TAPE");
  l.randomId = 42;
  l.sequence = 1;
  l.blockSize = OXL_BLOCK_SIZE;
  return l;
}

Status Append(Cartridge& c, uint16_t session, uint16_t stream, uint32_t block, uint32_t size) {
  std::vector<uint8_t> data(size);
  FillBlock(data.data(), size, session, stream, block);
  RecordHeader h{};
  h.session = session;
  h.stream = stream;
  h.volume = 1;
  h.blockIndex = block;
  h.rawLength = size;
  h.storedLength = size;
  h.payloadChecksum = BlockChecksum(data.data(), size);
  return c.AppendBlock(h, data.data(), UINT64_MAX);
}

// What was written: per session, the end offset of its end record (0 when never ended) and
// its blocks with the file offset where each record ends.
struct Written {
  struct Block {
    uint16_t stream;
    uint32_t block;
    uint32_t size;
    uint64_t recordEnd;
  };
  struct Session {
    uint16_t number;
    uint64_t endRecordEnd = 0;
    std::vector<Block> blocks;
  };
  std::vector<Session> sessions;
  std::vector<uint64_t> recordEnds;
};

// Four ended sessions of 1 to 3 streams and a fifth that never ends; sizes vary.
Written WriteHistory(Cartridge& c) {
  Written w;
  std::mt19937 rng(7);
  for (uint16_t s = 1; s <= 5; ++s) {
    Written::Session ws;
    ws.number = s;
    EXPECT_TRUE(c.AppendControl(kSessionStart, s, 1, 0).ok());
    w.recordEnds.push_back(kLabelSize + c.LogBytes());
    uint16_t streams = 1 + s % 3;
    std::vector<uint32_t> next(streams, 0);
    for (int i = 0; i < 12; ++i) {
      uint16_t st = static_cast<uint16_t>(rng() % streams);
      uint32_t size = 1 + rng() % 3000;
      EXPECT_TRUE(Append(c, s, st, next[st], size).ok());
      ws.blocks.push_back({st, next[st]++, size, kLabelSize + c.LogBytes()});
      w.recordEnds.push_back(ws.blocks.back().recordEnd);
    }
    if (s < 5) {
      EXPECT_TRUE(c.AppendControl(kSessionEnd, s, 1, streams).ok());
      EXPECT_TRUE(c.Sync().ok());
      ws.endRecordEnd = kLabelSize + c.LogBytes();
      w.recordEnds.push_back(ws.endRecordEnd);
    }
    w.sessions.push_back(ws);
  }
  return w;
}

void CopyPrefix(const std::string& from, const std::string& to, uint64_t size) {
  std::ifstream in(from, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(std::min<uint64_t>(size, bytes.size())));
}

// A cartridge keeps the capacity its label was made with: it wins over the engine's setting
// the caller passes, a format keeps it, and it is read back on load. A label from before it
// was kept (those bytes zero, as they always were) loads and takes the setting.
TEST(CartridgeTest, TheLabelKeepsTheCapacityAndOlderLabelsTakeTheSetting) {
  TempDir dir;
  constexpr uint32_t kBlock = 1000;
  constexpr uint64_t kRecord = sizeof(RecordHeader) + kBlock;
  struct Case {
    const char* name;
    uint64_t labelled;  // 0: a label made before capacities were kept
    uint64_t setting;   // what the engine passes
    uint64_t fits;      // records of kBlock bytes that fit
  } kCases[] = {
      {"its own capacity, smaller than the setting", 3 * kRecord, 100 * kRecord, 3},
      {"its own capacity, larger than the setting", 5 * kRecord, 2 * kRecord, 5},
      {"an older label: the setting", 0, 4 * kRecord, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/capacity.cart";
    ::unlink(path.c_str());
    CartridgeLabel label = Label();
    label.capacity = c.labelled;
    std::unique_ptr<Cartridge> made;
    ASSERT_TRUE(Cartridge::Create(path, label, &made).ok());
    // Formatted with a label that asks for another capacity: the cartridge keeps its own.
    CartridgeLabel other = Label();
    other.capacity = 77 * kRecord;
    ASSERT_TRUE(made->Format(other).ok());
    made.reset();
    std::unique_ptr<Cartridge> cart;
    ASSERT_TRUE(Cartridge::Open(path, &cart).ok());
    const uint64_t recorded = cart->label().capacity;  // a packed field: copied, not referred to
    EXPECT_EQ(recorded, c.labelled);
    EXPECT_EQ(cart->CapacityOr(c.setting), c.labelled != 0 ? c.labelled : c.setting);
    std::vector<uint8_t> data(kBlock, 0x5A);
    RecordHeader h{};
    h.session = 1;
    h.volume = 1;
    h.rawLength = h.storedLength = kBlock;
    h.payloadChecksum = BlockChecksum(data.data(), kBlock);
    uint64_t appended = 0;
    for (; appended < 10; ++appended) {
      h.blockIndex = static_cast<uint32_t>(appended);
      Status s = cart->AppendBlock(h, data.data(), c.setting);
      if (!s.ok()) {
        EXPECT_EQ(s.code(), OXL_E_TAPE_FULL) << s.ToString();
        break;
      }
    }
    EXPECT_EQ(appended, c.fits);
  }
}

TEST(CartridgeTest, ReloadKeepsLabelSessionsAndEveryBlock) {
  TempDir dir;
  const std::string path = dir.path() + "/c.cart";
  std::unique_ptr<Cartridge> c;
  ASSERT_TRUE(Cartridge::Create(path, Label(), &c).ok());
  Written w = WriteHistory(*c);
  c.reset();

  LoadReport report;
  ASSERT_TRUE(Cartridge::Open(path, &c, &report).ok());
  EXPECT_EQ(report.tornReason, "");
  EXPECT_STREQ(c->label().tapeName, "TEST TAPE");
  EXPECT_EQ(c->LastSession(), 5);
  for (const auto& ws : w.sessions) {
    SessionPart part;
    ASSERT_TRUE(c->FindPart(ws.number, &part));
    EXPECT_EQ(part.end, ws.number < 5 ? PartEnd::kEnded : PartEnd::kOpen);
    EXPECT_EQ(part.blocks, ws.blocks.size());
    std::vector<size_t> seen(part.streams.size(), 0);
    for (const auto& b : ws.blocks) {
      const BlockLocation& loc = part.streams[b.stream][seen[b.stream]++];
      ASSERT_EQ(loc.blockIndex, b.block);
      std::vector<uint8_t> data(loc.storedLength);
      ASSERT_TRUE(c->ReadBlock(loc, ws.number, b.stream, data.data()).ok());
      EXPECT_TRUE(testing::BlockMatches(data.data(), b.size, ws.number, b.stream, b.block));
    }
  }
}

TEST(CartridgeTest, CutAtRandomOffsetsKeepsEndedSessionsAndNothingPastTheCut) {
  TempDir dir;
  const std::string path = dir.path() + "/c.cart";
  std::unique_ptr<Cartridge> c;
  ASSERT_TRUE(Cartridge::Create(path, Label(), &c).ok());
  Written w = WriteHistory(*c);
  const uint64_t size = kLabelSize + c->LogBytes();
  c.reset();

  std::mt19937_64 rng(12345);
  const std::string cut = dir.path() + "/cut.cart";
  for (int i = 0; i < 500; ++i) {
    const uint64_t at = kLabelSize + rng() % (size - kLabelSize + 1);
    CopyPrefix(path, cut, at);
    std::unique_ptr<Cartridge> r;
    LoadReport report;
    ASSERT_TRUE(Cartridge::Open(cut, &r, &report).ok()) << "cut at " << at;
    // The log keeps exactly the whole records before the cut.
    uint64_t whole = kLabelSize;
    uint64_t records = 0;
    for (uint64_t end : w.recordEnds) {
      if (end <= at) {
        whole = end;
        ++records;
      }
    }
    ASSERT_EQ(kLabelSize + r->LogBytes(), whole) << "cut at " << at;
    ASSERT_EQ(r->Records(), records) << "cut at " << at;
    EXPECT_EQ(report.tornReason.empty(), whole == at) << "cut at " << at;
    EXPECT_EQ(static_cast<uint64_t>(std::filesystem::file_size(cut)), whole);
    for (const auto& ws : w.sessions) {
      SessionPart part;
      bool present = r->FindPart(ws.number, &part);
      if (ws.endRecordEnd != 0 && ws.endRecordEnd <= at) {
        ASSERT_TRUE(present) << "ended session " << ws.number << " lost at cut " << at;
        EXPECT_EQ(part.end, PartEnd::kEnded);
        EXPECT_EQ(part.blocks, ws.blocks.size());
      }
      if (!present) continue;
      for (size_t st = 0; st < part.streams.size(); ++st) {
        for (const BlockLocation& loc : part.streams[st]) {
          ASSERT_LE(loc.offset + sizeof(RecordHeader) + loc.storedLength, at);
          std::vector<uint8_t> data(loc.storedLength);
          ASSERT_TRUE(r->ReadBlock(loc, ws.number, static_cast<uint16_t>(st), data.data()).ok());
          EXPECT_TRUE(testing::BlockMatches(data.data(), loc.storedLength, ws.number,
                                            static_cast<uint16_t>(st), loc.blockIndex));
        }
      }
    }
  }
}

TEST(CartridgeTest, GarbageAfterTheLastEndIsCutButDamageBeforeItIsReported) {
  TempDir dir;
  const std::string path = dir.path() + "/c.cart";
  std::unique_ptr<Cartridge> c;
  ASSERT_TRUE(Cartridge::Create(path, Label(), &c).ok());
  Written w = WriteHistory(*c);
  c.reset();

  // A flipped byte inside a block of ended session 2, and one inside the last block of the
  // open session 5 (its length still fits the file, as after a torn page write).
  const auto& s2 = w.sessions[1].blocks[3];
  const auto& s5 = w.sessions[4].blocks.back();
  {
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR));
    for (uint64_t off : {s2.recordEnd - 1, s5.recordEnd - 1}) {
      uint8_t b;
      ASSERT_EQ(::pread(fd.get(), &b, 1, static_cast<off_t>(off)), 1);
      b ^= 0xFF;
      ASSERT_EQ(::pwrite(fd.get(), &b, 1, static_cast<off_t>(off)), 1);
    }
  }
  CartridgeCheck check;
  ASSERT_TRUE(CheckCartridge(path, &check).ok());
  ASSERT_EQ(check.damaged.size(), 2u);
  EXPECT_EQ(check.damaged[0].session, 2);
  EXPECT_EQ(check.damaged[0].stream, s2.stream);
  EXPECT_EQ(check.damaged[0].block, s2.block);
  EXPECT_EQ(check.sessions.size(), 5u);
  EXPECT_EQ(check.sessions[1].end, "ended");
  EXPECT_EQ(check.sessions[4].end, "open");
  EXPECT_NE(FormatCartridgeCheck(check).find("damaged: session 2"), std::string::npos);

  LoadReport report;
  ASSERT_TRUE(Cartridge::Open(path, &c, &report).ok());
  EXPECT_EQ(report.tornReason, "bad payload checksum in the unsynced tail");
  SessionPart part;
  ASSERT_TRUE(c->FindPart(5, &part));
  EXPECT_EQ(part.blocks, w.sessions[4].blocks.size() - 1);
  ASSERT_TRUE(c->FindPart(2, &part));
  const BlockLocation& bad = part.streams[s2.stream][s2.block];
  std::vector<uint8_t> data(bad.storedLength);
  EXPECT_EQ(c->ReadBlock(bad, 2, s2.stream, data.data()).code(), OXL_E_MEDIA_ERROR);
}

TEST(CartridgeTest, FormatEmptiesTheLogAndADamagedLabelIsRefused) {
  TempDir dir;
  const std::string path = dir.path() + "/c.cart";
  std::unique_ptr<Cartridge> c;
  ASSERT_TRUE(Cartridge::Create(path, Label(), &c).ok());
  WriteHistory(*c);
  CartridgeLabel l = Label();
  std::strcpy(l.tapeName, "NEW NAME");
  l.sessionNo = 7;
  ASSERT_TRUE(c->Format(l).ok());
  EXPECT_EQ(c->LogBytes(), 0u);
  EXPECT_EQ(c->LastSession(), 0);
  c.reset();
  ASSERT_TRUE(Cartridge::Open(path, &c).ok());
  EXPECT_STREQ(c->label().tapeName, "NEW NAME");
  EXPECT_EQ(c->label().sessionNo, 7);
  c.reset();
  {
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR));
    ASSERT_EQ(::pwrite(fd.get(), "X", 1, 10), 1);
  }
  EXPECT_EQ(Cartridge::Open(path, &c).code(), OXL_E_MEDIA_ERROR);
}

// Writers of several streams share one cartridge: each reserves room for a record, some give
// it back, and the rest append queued records that are written out while the others go on.
// Every record kept its place and its payload, every payload was handed back once, and the
// room counted is exact: the log never grew past the capacity, and once every reservation
// ended, exactly the rest of the capacity can be reserved again.
TEST(CartridgeTest, ConcurrentWritersKeepEveryRecordAndCountTheRoomExactly) {
  TempDir dir;
  std::unique_ptr<Cartridge> c;
  ASSERT_TRUE(Cartridge::Create(dir.path() + "/c.cart", Label(), &c).ok());
  constexpr int kWriters = 4;
  constexpr uint32_t kSize = 4096;
  constexpr uint64_t kRecord = sizeof(RecordHeader) + kSize;
  constexpr uint32_t kMostBlocks = 400;
  // Room for about half of what the writers try, so that some of them find the tape full.
  const uint64_t capacity = kRecord * kWriters * kMostBlocks / 2 + 1000;
  std::vector<std::vector<uint8_t>> payloads(kWriters * kMostBlocks, std::vector<uint8_t>(kSize));
  std::vector<std::atomic<int>> released(payloads.size());
  struct Released {
    std::vector<std::atomic<int>>* counts;
  } context{&released};
  c->SetPayloadRelease(
      [](void* ctx, uint32_t token) { ++(*static_cast<Released*>(ctx)->counts)[token]; }, &context);
  ASSERT_TRUE(c->AppendControl(kSessionStart, 1, 1, 0).ok());

  std::vector<uint32_t> appended(kWriters, 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const auto stream = static_cast<uint16_t>(w);
      for (uint32_t b = 0; b < kMostBlocks; ++b) {
        // Every third reservation is given back: room that must come free again.
        if (b % 3 == 2) {
          if (c->Reserve(kRecord, capacity).ok()) c->Unreserve(kRecord);
        }
        if (!c->Reserve(kRecord, capacity).ok()) return;
        const uint32_t token = w * kMostBlocks + appended[w];
        uint8_t* data = payloads[token].data();
        FillBlock(data, kSize, 1, stream, appended[w]);
        RecordHeader h{};
        h.session = 1;
        h.stream = stream;
        h.volume = 1;
        h.blockIndex = appended[w];
        h.rawLength = kSize;
        h.storedLength = kSize;
        h.payloadChecksum = BlockChecksum(data, kSize);
        ASSERT_TRUE(c->AppendBlock(h, data, capacity, token, /*reserved=*/true).ok());
        ++appended[w];
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(c->Sync().ok());

  uint64_t records = 0;
  for (uint32_t n : appended) records += n;
  EXPECT_LT(records, uint64_t{kWriters} * kMostBlocks) << "no writer found the tape full";
  EXPECT_LE(c->LogBytes(), capacity);
  const uint64_t left = capacity - c->LogBytes();
  EXPECT_LT(left, kRecord) << "room was refused that the log does not use";
  EXPECT_FALSE(c->Reserve(left + 1, capacity).ok());
  EXPECT_TRUE(c->Reserve(left, capacity).ok());

  SessionPart part;
  ASSERT_TRUE(c->FindPart(1, &part));
  ASSERT_EQ(part.blocks, records);
  for (int w = 0; w < kWriters; ++w) {
    // A writer that the others left no room at all has no list: the lists go up to the
    // highest stream that has a record.
    const size_t listed = w < static_cast<int>(part.streams.size()) ? part.streams[w].size() : 0;
    ASSERT_EQ(listed, appended[w]) << "stream " << w;
    for (uint32_t b = 0; b < appended[w]; ++b) {
      EXPECT_EQ(released[w * kMostBlocks + b].load(), 1) << "stream " << w << " block " << b;
      const BlockLocation& loc = part.streams[w][b];
      ASSERT_EQ(loc.blockIndex, b);
      std::vector<uint8_t> data(loc.storedLength);
      ASSERT_TRUE(c->ReadBlock(loc, 1, static_cast<uint16_t>(w), data.data()).ok())
          << "stream " << w << " block " << b;
      EXPECT_TRUE(testing::BlockMatches(data.data(), kSize, 1, static_cast<uint16_t>(w), b))
          << "stream " << w << " block " << b;
    }
  }
}

// The threads of the process, as the kernel counts them.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A cartridge's writer thread serves it while it is written and ends once it has nothing to
// write, so a library keeps threads for the cartridges being written, not for every cartridge
// it ever wrote; the next write starts one again.
TEST(CartridgeTest, WriterThreadsEndWhenTheirCartridgeIsWrittenNoMore) {
  TempDir dir;
  // A runtime may start a helper thread of its own with the process's first thread (the thread
  // sanitizer does, for good): one thread started and joined first puts it in the baseline.
  std::thread([] {}).join();
  const size_t before = ThreadCount();
  std::vector<std::unique_ptr<Cartridge>> carts(6);
  std::vector<uint8_t> data(4096);
  // Queued payloads stay the caller's until they are released: one buffer a block.
  std::vector<std::vector<uint8_t>> blocks(40, std::vector<uint8_t>(data.size()));
  auto writeSession = [&](Cartridge& c, uint16_t session) {
    ASSERT_TRUE(c.AppendControl(kSessionStart, session, 1, 1).ok());
    for (uint32_t b = 0; b < blocks.size(); ++b) {
      FillBlock(blocks[b].data(), blocks[b].size(), session, 0, b);
      RecordHeader h{};
      h.session = session;
      h.volume = 1;
      h.blockIndex = b;
      h.rawLength = h.storedLength = static_cast<uint32_t>(blocks[b].size());
      h.payloadChecksum = BlockChecksum(blocks[b].data(), blocks[b].size());
      ASSERT_TRUE(c.AppendBlock(h, blocks[b].data(), UINT64_MAX, b, false, /*byWriter=*/true).ok());
    }
    ASSERT_TRUE(c.Sync().ok());
    ASSERT_TRUE(c.AppendControl(kSessionEnd, session, 1, 1).ok());
    ASSERT_TRUE(c.Sync().ok());
  };
  for (size_t i = 0; i < carts.size(); ++i) {
    ASSERT_TRUE(Cartridge::Create(dir.path() + "/c" + std::to_string(i) + ".cart", CartridgeLabel{},
                                  &carts[i])
                    .ok());
    // Blocks with a token are queued, and the queue is written by the writer thread.
    carts[i]->SetPayloadRelease([](void*, uint32_t) {}, nullptr);
    ASSERT_NO_FATAL_FAILURE(writeSession(*carts[i], 1));
  }
  EXPECT_GT(ThreadCount(), before) << "the writes went through writer threads";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ThreadCount() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ThreadCount(), before);
  // Written again, each gets a thread anew and its sessions read back whole.
  for (auto& c : carts) ASSERT_NO_FATAL_FAILURE(writeSession(*c, 2));
  for (auto& c : carts) {
    for (uint16_t session : {1, 2}) {
      SessionPart part;
      ASSERT_TRUE(c->FindPart(session, &part));
      ASSERT_EQ(part.streams.size(), 1u);
      ASSERT_EQ(part.streams[0].size(), 40u);
      for (uint32_t b = 0; b < 40; ++b) {
        ASSERT_TRUE(c->ReadBlock(part.streams[0][b], session, 0, data.data()).ok());
        EXPECT_TRUE(testing::BlockMatches(data.data(), data.size(), session, 0, b));
      }
    }
  }
}

// The checksums are part of the cartridge format: every cartridge written before holds these
// values, so whatever computes them must give them to the bit.
TEST(ChecksumTest, ValuesCartridgesHold) {
  EXPECT_EQ(Crc32c(0, "123456789", 9), 0xE3069283u);  // the CRC-32C check value
  EXPECT_EQ(Crc32c(Crc32c(0, "1234", 4), "56789", 5), 0xE3069283u);
  struct Case {
    size_t size;
    uint32_t crc32c;
    uint32_t block;
  };
  // Sizes below, at and past where the block checksum splits into quarters, with a remainder
  // after them, and the block sizes. The bytes come from a fixed linear congruential sequence.
  const Case kCases[] = {
      {0, 0x00000000u, 0x00000000u},     {1, 0xAC2E023Eu, 0xAC2E023Eu},
      {7, 0x24689280u, 0x24689280u},     {255, 0xF729B038u, 0xF729B038u},
      {256, 0x6B292074u, 0xCE5E88C5u},   {257, 0x44E59D38u, 0x665931F9u},
      {1000, 0xE4643BBDu, 0x7CC9A7B2u},  {4097, 0xDBD57E19u, 0xD3F431D3u},
      {65535, 0x2250C498u, 0x4DDE4B99u}, {65536, 0x23481DA2u, 0x469D7C0Fu},
  };
  for (const Case& c : kCases) {
    std::vector<uint8_t> b(c.size);
    uint32_t x = 0x12345678u ^ static_cast<uint32_t>(c.size);
    for (uint8_t& byte : b) {
      x = x * 1103515245u + 12345u;
      byte = static_cast<uint8_t>(x >> 24);
    }
    EXPECT_EQ(Crc32c(0, b.data(), b.size()), c.crc32c) << c.size << " bytes";
    EXPECT_EQ(BlockChecksum(b.data(), b.size()), c.block) << c.size << " bytes";
  }
}

TEST(ChecksumTest, AFlippedBitAnywhereChangesTheBlockChecksum) {
  std::vector<uint8_t> block(65536);
  FillBlock(block.data(), block.size(), 1, 2, 3);
  uint32_t sum = BlockChecksum(block.data(), block.size());
  for (size_t i : {size_t{0}, size_t{16383}, size_t{16384}, size_t{40000}, size_t{65535}}) {
    block[i] ^= 1;
    EXPECT_NE(BlockChecksum(block.data(), block.size()), sum) << "flip at " << i;
    block[i] ^= 1;
  }
  EXPECT_EQ(BlockChecksum(block.data(), block.size()), sum);
}

}  // namespace
}  // namespace tapeengine
