// Restores from a tape set one of whose cartridges was damaged while the engine was down: the
// sessions before and after the damage restore whole, and the block the damage hit reads as a
// media error (or, on a mirror, from the copy) with the rest of its stream after it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/posix_file.h"
#include "tapeengine/core/engine_testing.h"

namespace tapeengine {
namespace {

using namespace testing;

constexpr uint32_t kBlocks = 8;

// The offset of the data record of `session` block `block` in the cartridge file, 0 if none.
uint64_t RecordOffset(const std::string& path, uint16_t session, uint32_t block) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY));
  RecordHeader h;
  for (uint64_t off = kLabelSize;
       ::pread(fd.get(), &h, sizeof h, static_cast<off_t>(off)) == sizeof h;
       off += sizeof h + h.storedLength) {
    if (h.type == kDataBlock && h.session == session && h.blockIndex == block) return off;
  }
  return 0;
}

TEST(DamagedReadTest, TheSessionsAroundADamagedHeaderRestoreAndTheDamageReadsAsAMediaError) {
  struct Case {
    const char* name;
    uint8_t level;
    std::vector<uint16_t> members;
    int32_t damagedBlock;  // what block 4 of session 2 reads as
  };
  const Case cases[] = {
      {"one member", 0, {1}, OXL_E_MEDIA_ERROR},
      {"a mirror reads the copy", 1, {1, 2}, OXL_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const EngineConfig config = SmallLibrary(dir.path(), c.level, c.members);
    std::string cartridge;
    {
      auto engine = OpenEngine(config);
      auto h = Connect(engine.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
      for (uint16_t s = 1; s <= 3; ++s) {
        int32_t session = 0;
        ASSERT_EQ(h->GotoNewSession(&session).code(), OXL_OK);
        ASSERT_EQ(session, s);
        uint16_t first = 0;
        ASSERT_EQ(h->StartSession(s, 1, &first).code(), OXL_OK);
        for (uint32_t b = 0; b < kBlocks; ++b) ASSERT_EQ(WritePattern(*h, s, 0, b), OXL_OK);
        ASSERT_EQ(h->EndSession().code(), OXL_OK);
      }
      ASSERT_TRUE(engine->LoadedCartridge(1, &cartridge, nullptr));
    }
    const uint64_t at = RecordOffset(cartridge, 2, 4);
    ASSERT_NE(at, 0u);
    {
      platform::UniqueFd fd(::open(cartridge.c_str(), O_RDWR));
      const uint8_t junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      ASSERT_EQ(::pwrite(fd.get(), junk, sizeof junk, static_cast<off_t>(at + 8)), 8);
    }

    auto engine = OpenEngine(config);
    auto h = Connect(engine.get(), OXL_ACCESS_READ, OXL_CONNECT_READ);
    for (uint16_t s = 1; s <= 3; ++s) {
      SCOPED_TRACE("session " + std::to_string(s));
      ASSERT_EQ(h->GotoSession(s).code(), OXL_OK);
      const uint16_t table[1] = {0};
      uint16_t total = 0;
      ASSERT_EQ(h->StartReadSession(s, 1, 1, table, &total).code(), OXL_OK);
      for (uint32_t b = 0; b < kBlocks; ++b) {
        const int32_t want = s == 2 && b == 4 ? c.damagedBlock : OXL_OK;
        EXPECT_EQ(ReadPattern(*h, s, 0, b), want) << "block " << b;
      }
      EXPECT_EQ(ReadPattern(*h, s, 0, 0), OXL_E_END_OF_STREAM);
      EXPECT_EQ(h->EndSession().code(), OXL_OK);
    }
  }
}

}  // namespace
}  // namespace tapeengine
