// Helpers of the engine tests: a temporary home, block patterns that name their session,
// stream and block, and a handle opened on a group and connected.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tapeengine/core/engine.h"
#include "tapeengine/core/handle.h"

namespace tapeengine::testing {

// The bytes of a session start record, and of a session end or continuation record of a
// session of `streams` streams on a tape set of `members` members (one that carries no
// extents, as a cartridge marks a session failed by itself: 0 and 0).
inline constexpr uint64_t kStartRecord = sizeof(RecordHeader) + sizeof(SessionStartInfo);
inline constexpr uint64_t EndRecord(uint64_t streams, uint64_t members) {
  return sizeof(RecordHeader) + sizeof(PartEndHead) + streams * sizeof(StreamExtent) +
         members * sizeof(MemberExtent);
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tapeengine-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A block whose every byte follows from (session, stream, block), so any mix-up shows.
inline void FillBlock(uint8_t* p, size_t size, uint32_t session, uint32_t stream, uint32_t block) {
  uint64_t x = (uint64_t{session} << 48) ^ (uint64_t{stream} << 32) ^ block ^ 0x9E3779B97F4A7C15;
  for (size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(p + i, &x, std::min<size_t>(8, size - i));
  }
}

inline bool BlockMatches(const uint8_t* p, size_t size, uint32_t session, uint32_t stream,
                         uint32_t block) {
  static thread_local uint8_t want[65536];
  FillBlock(want, size, session, stream, block);
  return std::memcmp(p, want, size) == 0;
}

// A config with drives 1..drives and one RAID device 0 over `members` of them.
inline EngineConfig SmallLibrary(const std::string& home, uint8_t level,
                                 std::vector<uint16_t> members, uint16_t drives = 4) {
  EngineConfig c;
  c.home = home;
  for (uint16_t i = 1; i <= drives; ++i) {
    c.devices.push_back({i, 0, 0, static_cast<uint8_t>(i), 0, OXL_CLASS_TAPE, "TEST TAPE"});
  }
  c.raids.push_back({0, level, 64, std::move(members)});
  c.settings.sliceBuffers = 256;
  c.settings.buffersPerHandle = 128;
  return c;
}

inline std::unique_ptr<Engine> OpenEngine(EngineConfig config) {
  std::unique_ptr<Engine> e;
  Status s = Engine::Open(std::move(config), &e);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return e;
}

// Opens a session handle, selects the group and connects its tape set in `mode`.
inline std::shared_ptr<Handle> Connect(Engine* e, uint32_t access, uint32_t mode,
                                       const char* group = "RGROUP0") {
  uint32_t id = 0;
  EXPECT_TRUE(e->CreateHandle(OXL_OPEN_SESSION, "TEST", &id).ok());
  std::shared_ptr<Handle> h = e->FindHandle(id);
  EXPECT_EQ(h->SelectGroup(group, access).code(), OXL_OK);
  EXPECT_EQ(h->EnumTape().code(), OXL_OK);
  EXPECT_EQ(h->ConnectToTape(mode, nullptr, nullptr).code(), OXL_OK);
  return h;
}

// Writes one block of the pattern; returns the engine's number.
inline int32_t WritePattern(Handle& h, uint32_t session, uint16_t stream, uint32_t block) {
  void* buf = nullptr;
  Status s = h.GetFreeBuffer(&buf);
  if (!s.ok()) return s.code();
  FillBlock(static_cast<uint8_t*>(buf), OXL_BLOCK_SIZE, session, stream, block);
  return h.WriteBlock(buf, stream).code();
}

// Reads one block and checks it against the pattern; returns the engine's number.
inline int32_t ReadPattern(Handle& h, uint32_t session, uint16_t stream, uint32_t block) {
  void* buf = nullptr;
  uint32_t len = 0;
  Status s = h.ReadBlock(&buf, &len, stream);
  if (!s.ok()) return s.code();
  EXPECT_EQ(len, uint32_t{OXL_BLOCK_SIZE});
  EXPECT_TRUE(BlockMatches(static_cast<uint8_t*>(buf), OXL_BLOCK_SIZE, session, stream, block))
      << "session " << session << " stream " << stream << " block " << block;
  EXPECT_EQ(h.ReleaseBuffer(buf).code(), OXL_OK);
  return OXL_OK;
}

// Reads session `session` with every stream in the read list at once, counts[s] blocks of
// stream s taken in a random order of streams, checks each block and the end of each stream,
// and ends the session.
inline void ReadConcurrent(Handle& h, uint16_t session, const std::vector<uint32_t>& counts,
                           std::mt19937& rng) {
  ASSERT_EQ(h.GotoSession(session).code(), OXL_OK);
  std::vector<uint16_t> table(counts.size());
  for (uint16_t s = 0; s < table.size(); ++s) table[s] = s;
  uint16_t total = 0;
  ASSERT_EQ(
      h.StartReadSession(session, 1, static_cast<uint16_t>(table.size()), table.data(), &total)
          .code(),
      OXL_OK);
  EXPECT_EQ(total, counts.size());
  std::vector<uint32_t> read(counts.size(), 0);
  std::vector<uint16_t> open(table);
  while (!open.empty()) {
    size_t i = rng() % open.size();
    uint16_t s = open[i];
    if (read[s] == counts[s]) {
      EXPECT_EQ(ReadPattern(h, session, s, 0), OXL_E_END_OF_STREAM) << "stream " << s;
      open.erase(open.begin() + static_cast<long>(i));
      continue;
    }
    ASSERT_EQ(ReadPattern(h, session, s, read[s]++), OXL_OK);
  }
  EXPECT_EQ(h.EndSession().code(), OXL_OK);
}

}  // namespace tapeengine::testing
