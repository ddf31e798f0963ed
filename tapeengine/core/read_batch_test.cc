// A batch read (the daemon's read-ahead, its reads spread over helper threads) gives what
// single reads give, in the same order: the blocks, a damaged block's error with the reading
// going on after it, a shortage of buffers after the blocks there were buffers for, and the
// end of the stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tapeengine/core/engine_testing.h"

namespace tapeengine {
namespace {

using namespace testing;

constexpr uint32_t kBlocks = 100;
constexpr uint32_t kDamaged = 40;

// What a reader saw, in order: a block's first eight bytes (a block names itself there), or
// an error number.
struct Event {
  bool block;
  uint64_t value;
  bool operator==(const Event&) const = default;
};

std::string Show(const std::vector<Event>& events) {
  std::string s;
  for (const Event& e : events) {
    s += e.block ? "b" + std::to_string(e.value % 1000) : "E" + std::to_string(e.value);
    s += ' ';
  }
  return s;
}

class ReadBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = OpenEngine(SmallLibrary(dir_.path(), 0, {1}));
    h_ = Connect(engine_.get(), OXL_ACCESS_BACKUP, OXL_CONNECT_WRITE);
    int32_t session = 0;
    ASSERT_EQ(h_->GotoNewSession(&session).code(), OXL_OK);
    session_ = static_cast<uint16_t>(session);
    uint16_t first = 0;
    ASSERT_EQ(h_->StartSession(session_, 1, &first).code(), OXL_OK);
    for (uint32_t b = 0; b < kBlocks; ++b) ASSERT_EQ(WritePattern(*h_, session_, 0, b), OXL_OK);
    ASSERT_EQ(h_->EndSession().code(), OXL_OK);
    ASSERT_EQ(h_->DisconnectTape().code(), OXL_OK);
    ASSERT_EQ(h_->EnumTape().code(), OXL_OK);
    ASSERT_EQ(h_->ConnectToTape(OXL_CONNECT_READ, nullptr, nullptr).code(), OXL_OK);
  }

  // One payload byte of block kDamaged changed in the cartridge file.
  void Damage() {
    std::string path;
    uint64_t bytes = 0;
    ASSERT_TRUE(engine_->LoadedCartridge(1, &path, &bytes));
    const uint64_t record = sizeof(RecordHeader) + OXL_BLOCK_SIZE;
    const uint64_t at = kLabelSize + sizeof(RecordHeader) + kDamaged * record +
                        sizeof(RecordHeader) + 1000;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint8_t byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(at)), 1);
    byte ^= 0x5A;
    ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(at)), 1);
    ::close(fd);
  }

  void StartReading() {
    ASSERT_EQ(h_->GotoSession(session_).code(), OXL_OK);
    const uint16_t table[1] = {0};
    uint16_t total = 0;
    ASSERT_EQ(h_->StartReadSession(session_, 1, 1, table, &total).code(), OXL_OK);
  }

  void Note(std::vector<Event>* events, uint32_t index) {
    uint64_t head = 0;
    std::memcpy(&head, engine_->pool().Data(index), sizeof head);
    events->push_back({true, head});
    ASSERT_EQ(h_->ReleaseBuffer(engine_->pool().Data(index)).code(), OXL_OK);
  }

  // Reads the stream to its end, `batch` blocks a call (0: ReadBlock, one a call), while
  // `keep` buffers are held by the handle; a shortage ends the reading.
  std::vector<Event> ReadAll(uint32_t batch, uint32_t keep) {
    StartReading();
    std::vector<void*> kept(keep);
    for (void*& k : kept) EXPECT_EQ(h_->GetFreeBuffer(&k).code(), OXL_OK);
    std::vector<Event> events;
    for (int calls = 0; calls < 1000; ++calls) {
      int32_t code = OXL_OK;
      if (batch == 0) {
        void* buf = nullptr;
        uint32_t length = 0;
        code = h_->ReadBlock(&buf, &length, 0).code();
        if (code == OXL_OK) Note(&events, engine_->pool().IndexOf(buf));
      } else {
        uint32_t indexes[64], lengths[64], count = 0, start = 0, generation = 0;
        code = h_->ReadBlocks(0, batch, indexes, lengths, &count, &start, &generation).code();
        for (uint32_t i = 0; i < count; ++i) {
          EXPECT_EQ(lengths[i], uint32_t{OXL_BLOCK_SIZE});
          Note(&events, indexes[i]);
        }
      }
      if (code != OXL_OK) events.push_back({false, static_cast<uint64_t>(code)});
      if (code == OXL_E_END_OF_STREAM || code == OXL_E_NO_FREE_BUFFER) break;
    }
    for (void* k : kept) EXPECT_EQ(h_->ReleaseBuffer(k).code(), OXL_OK);
    EXPECT_EQ(h_->EndSession().code(), OXL_OK);
    EXPECT_EQ(h_->held(), 0u) << "a read kept a buffer";
    return events;
  }

  TempDir dir_;
  std::unique_ptr<Engine> engine_;
  std::shared_ptr<Handle> h_;
  uint16_t session_ = 0;
};

TEST_F(ReadBatchTest, BatchesReadWhatSingleReadsRead) {
  Damage();
  const std::vector<Event> single = ReadAll(0, 0);
  // Every block but the damaged one, then the end.
  ASSERT_EQ(single.size(), kBlocks + 1);
  EXPECT_EQ(single[kDamaged], (Event{false, OXL_E_MEDIA_ERROR})) << Show(single);
  EXPECT_EQ(single.back(), (Event{false, OXL_E_END_OF_STREAM}));
  for (uint32_t batch : {16u, 32u, 64u, 33u}) {
    EXPECT_EQ(ReadAll(batch, 0), single) << "batches of " << batch;
  }
}

TEST_F(ReadBatchTest, AShortageEndsABatchAfterTheBlocksThereWereBuffersFor) {
  const uint32_t quota = 128;  // buffers a handle may hold in the test library
  struct Case {
    const char* name;
    uint32_t keep;
  } cases[] = {{"room for 5", quota - 5}, {"room for 1", quota - 1}, {"room for none", quota}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Event> events = ReadAll(32, c.keep);
    // The blocks from the start, then the shortage; the next read would start after them.
    const uint32_t room = quota - c.keep;
    ASSERT_EQ(events.size(), room + 1) << Show(events);
    EXPECT_EQ(events.back(), (Event{false, OXL_E_NO_FREE_BUFFER}));
    const std::vector<Event> single = ReadAll(0, 0);
    for (uint32_t i = 0; i < room; ++i) EXPECT_EQ(events[i], single[i]) << i;
  }
}

}  // namespace
}  // namespace tapeengine
