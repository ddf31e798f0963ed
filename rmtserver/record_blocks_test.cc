// Tape records in 64 KiB blocks: lengths that meet block edges in every way come back exactly;
// a refused block is written again with the records it holds; a reader never hands out a
// record it could not read whole.
#include "rmtserver/record_blocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "rmtserver/rmt_testing.h"

namespace rmtserver {
namespace {

using testing::RecordBytes;
using testing::VectorSource;

constexpr uint32_t kBlock = OXL_BLOCK_SIZE;

// Blocks in memory: writes land in `blocks`, reads hand them out in order, then the end of the
// stream. Write number `failWriteAt` (from 0) answers `failWith` (the block is not kept);
// read number `failReadAt` answers `failWith`.
struct MemoryPort : BlockPort {
  std::vector<std::vector<uint8_t>> blocks;
  std::deque<std::unique_ptr<uint8_t[]>> out;
  std::set<void*> lent;
  int writes = 0, reads = 0;
  int failWriteAt = -1, failReadAt = -1;
  int32_t failWith = OXL_E_TAPE_FULL;
  size_t next = 0;

  int32_t GetFreeBuffer(void** buffer) override {
    out.push_back(std::make_unique<uint8_t[]>(kBlock));
    *buffer = out.back().get();
    lent.insert(*buffer);
    return 0;
  }
  int32_t WriteBlock(void* buffer) override {
    EXPECT_EQ(lent.erase(buffer), 1u);
    if (writes++ == failWriteAt) return failWith;
    auto* p = static_cast<uint8_t*>(buffer);
    blocks.emplace_back(p, p + kBlock);
    return 0;
  }
  int32_t ReadBlock(void** buffer) override {
    if (reads++ == failReadAt) return failWith;
    if (next == blocks.size()) return OXL_E_END_OF_STREAM;
    out.push_back(std::make_unique<uint8_t[]>(kBlock));
    std::memcpy(out.back().get(), blocks[next++].data(), kBlock);
    *buffer = out.back().get();
    lent.insert(*buffer);
    return 0;
  }
  void ReleaseBuffer(void* buffer) override { EXPECT_EQ(lent.erase(buffer), 1u); }
};

int32_t WriteRecord(RecordWriter& w, const std::vector<uint8_t>& bytes, uint32_t* consumed) {
  VectorSource s;
  s.bytes = &bytes;
  return w.Write(static_cast<uint32_t>(bytes.size()), &s, consumed);
}

std::vector<uint8_t> Gather(const RecordView& v) {
  std::vector<uint8_t> r;
  for (const iovec& p : v.pieces) {
    auto* b = static_cast<uint8_t*>(p.iov_base);
    r.insert(r.end(), b, b + p.iov_len);
  }
  return r;
}

void ExpectReadsBack(MemoryPort& port, const std::vector<std::vector<uint8_t>>& records,
                     const std::string& name) {
  RecordReader reader;
  reader.Start(&port, "TAPE-A", 4);
  for (size_t i = 0; i < records.size(); ++i) {
    RecordView v;
    int32_t error = 0;
    std::string why;
    ASSERT_EQ(reader.Next(&v, &error, &why), RecordReader::kRecord)
        << name << " record " << i << ": " << error << " " << why;
    EXPECT_EQ(v.length, records[i].size()) << name << " record " << i;
    EXPECT_TRUE(Gather(v) == records[i]) << name << " record " << i;
  }
  RecordView v;
  int32_t error = 0;
  std::string why;
  EXPECT_EQ(reader.Next(&v, &error, &why), RecordReader::kFileMark) << name;
  reader.Stop();
  EXPECT_TRUE(port.lent.empty()) << name << ": buffers not given back";
}

TEST(RecordBlocksTest, RecordsOfEveryLengthAroundBlockEdgesComeBackExactly) {
  const uint32_t head = kEntryHeaderBytes + kFileEntryBytes;
  struct Case {
    const char* name;
    std::vector<uint32_t> lengths;
  };
  const Case kCases[] = {
      {"tar's default records", std::vector<uint32_t>(40, 10240)},
      {"one byte", {1}},
      {"fills the first block exactly", {kBlock - head - kEntryHeaderBytes, 7}},
      {"leaves less than a header", {kBlock - head - kEntryHeaderBytes - 5, 300}},
      {"leaves just a header", {kBlock - head - 2 * kEntryHeaderBytes, 0 + 1, 2}},
      {"a block's worth", {kBlock, kBlock, kBlock}},
      {"longer than a block", {200000, 3, 131072 + 9}},
      {"the longest", {kMaxRecord, 1}},
      {"no record", {}},
  };
  for (const Case& c : kCases) {
    MemoryPort port;
    RecordWriter w;
    w.Start(&port, "TAPE-A", 4);
    std::vector<std::vector<uint8_t>> records;
    for (uint32_t length : c.lengths) {
      records.push_back(RecordBytes(static_cast<uint32_t>(records.size()), length));
      uint32_t consumed = 0;
      ASSERT_EQ(WriteRecord(w, records.back(), &consumed), 0) << c.name;
      EXPECT_EQ(consumed, length) << c.name;
    }
    ASSERT_EQ(w.Finish(), 0) << c.name;
    EXPECT_EQ(w.blocksWritten(), port.blocks.size()) << c.name;
    ExpectReadsBack(port, records, c.name);
  }
}

TEST(RecordBlocksTest, PackedSoTarsRecordsTakeNoMoreBlocksThanTheirBytes) {
  MemoryPort port;
  RecordWriter w;
  w.Start(&port, "TAPE-A", 0);
  const std::vector<uint8_t> record(10240, 0x5A);
  uint32_t consumed = 0;
  for (int i = 0; i < 640; ++i) ASSERT_EQ(WriteRecord(w, record, &consumed), 0);
  ASSERT_EQ(w.Finish(), 0);
  // 640 records of 10 KiB, 8 bytes of header each: 101 blocks.
  EXPECT_EQ(port.blocks.size(), (640u * (10240 + 8) + 40 + kBlock - 1) / kBlock);
}

// The tape set fills while a block holds records that were answered already: the refused
// block is written again (after the change of tapes) and every record reads back.
TEST(RecordBlocksTest, ARefusedBlockIsWrittenAgainWithTheRecordsItHolds) {
  for (int failAt : {0, 1, 3}) {
    MemoryPort port;
    port.failWriteAt = failAt;
    RecordWriter w;
    w.Start(&port, "TAPE-A", 4);
    std::vector<std::vector<uint8_t>> records;
    bool refused = false;
    for (uint32_t i = 0; i < 30; ++i) {
      records.push_back(RecordBytes(i, 10240 + i * 7));
      VectorSource s;
      s.bytes = &records.back();
      uint32_t consumed = 0;
      int32_t r = w.Write(static_cast<uint32_t>(records.back().size()), &s, &consumed);
      if (r == OXL_E_TAPE_FULL) {
        EXPECT_FALSE(refused);
        refused = true;
        r = w.Resubmit(&port, &s, &consumed);
      }
      ASSERT_EQ(r, 0) << "fail at " << failAt << " record " << i;
      EXPECT_EQ(consumed, records.back().size());
    }
    ASSERT_EQ(w.Finish(), 0);
    EXPECT_TRUE(refused);
    ExpectReadsBack(port, records, "fail at " + std::to_string(failAt));
  }
}

TEST(RecordBlocksTest, AReaderNeverHandsOutARecordItCouldNotReadWhole) {
  MemoryPort port;
  RecordWriter w;
  w.Start(&port, "TAPE-A", 4);
  const std::vector<uint8_t> small = RecordBytes(1, 100), big = RecordBytes(2, 3 * kBlock);
  uint32_t consumed = 0;
  ASSERT_EQ(WriteRecord(w, small, &consumed), 0);
  ASSERT_EQ(WriteRecord(w, big, &consumed), 0);
  ASSERT_EQ(w.Finish(), 0);
  port.failReadAt = 2;  // the second block of the big record
  port.failWith = OXL_E_MEDIA_ERROR;
  RecordReader reader;
  reader.Start(&port, "TAPE-A", 4);
  RecordView v;
  int32_t error = 0;
  std::string why;
  ASSERT_EQ(reader.Next(&v, &error, &why), RecordReader::kRecord);
  EXPECT_TRUE(Gather(v) == small);
  EXPECT_EQ(reader.Next(&v, &error, &why), RecordReader::kError);
  EXPECT_EQ(error, OXL_E_MEDIA_ERROR);
  EXPECT_TRUE(port.lent.empty()) << "the blocks of the failed record were not given back";
  // It stays failed: no later block passes for the rest of the record.
  EXPECT_EQ(reader.Next(&v, &error, &why), RecordReader::kError);
  EXPECT_EQ(port.reads, 3);
}

// The client's request ends inside a record (the client went away): the record is never read
// back padded out. Where none of it reached the tape it is gone and the file goes on without
// it; where its first blocks were written, the file reads as failed at that record.
TEST(RecordBlocksTest, ARecordCutOffByItsRequestIsNeverReadBackPaddedOut) {
  const uint32_t head = kEntryHeaderBytes + kFileEntryBytes;
  struct Case {
    const char* name;
    uint32_t before;  // length of a whole record written first
    uint32_t length;  // of the record cut off
    uint32_t sent;    // of its bytes that came
    bool dropped;     // none of it on tape: the file goes on without it
  };
  const Case kCases[] = {
      {"inside the block", 100, 5000, 3, true},
      {"nothing of it came", 100, 5000, 0, true},
      {"the record would have filled the block", 100, kBlock - head - 2 * kEntryHeaderBytes - 100,
       10, true},
      {"the cut in the next block: the first is written", 100, 2 * kBlock, kBlock, false},
      {"the first record's block written, the cut one in a block of its own", kBlock - head - 8,
       5000, 3, true},
  };
  for (const Case& c : kCases) {
    MemoryPort port;
    RecordWriter w;
    w.Start(&port, "TAPE-A", 4);
    const std::vector<uint8_t> first = RecordBytes(1, c.before);
    const std::vector<uint8_t> after = RecordBytes(3, 700);
    uint32_t consumed = 0;
    ASSERT_EQ(WriteRecord(w, first, &consumed), 0) << c.name;
    std::vector<uint8_t> part = RecordBytes(2, c.length);
    part.resize(c.sent);
    VectorSource s;
    s.bytes = &part;
    ASSERT_EQ(w.Write(c.length, &s, &consumed), -1) << c.name;
    ASSERT_EQ(w.DropPartialRecord(), c.dropped) << c.name;
    if (c.dropped) {
      ASSERT_EQ(WriteRecord(w, after, &consumed), 0) << c.name;
      ASSERT_EQ(w.Finish(), 0) << c.name;
      ExpectReadsBack(port, {first, after}, c.name);
      continue;
    }
    ASSERT_EQ(w.Finish(), 0) << c.name;
    RecordReader reader;
    reader.Start(&port, "TAPE-A", 4);
    RecordView v;
    int32_t error = 0;
    std::string why;
    ASSERT_EQ(reader.Next(&v, &error, &why), RecordReader::kRecord) << c.name;
    EXPECT_TRUE(Gather(v) == first) << c.name;
    EXPECT_EQ(reader.Next(&v, &error, &why), RecordReader::kError) << c.name;
    EXPECT_NE(why.find("ends inside a record"), std::string::npos) << c.name << ": " << why;
  }
}

TEST(RecordBlocksTest, AFileOfAnotherTapeOrNumberIsRefused) {
  MemoryPort port;
  RecordWriter w;
  w.Start(&port, "TAPE-B", 2);
  uint32_t consumed = 0;
  ASSERT_EQ(WriteRecord(w, RecordBytes(0, 10), &consumed), 0);
  ASSERT_EQ(w.Finish(), 0);
  struct Case {
    const char* tape;
    uint32_t file;
    const char* says;
  };
  const Case kCases[] = {{"TAPE-A", 2, "holds file 2 of tape TAPE-B"},
                         {"TAPE-B", 3, "holds file 2 of tape TAPE-B"}};
  for (const Case& c : kCases) {
    port.next = 0;
    RecordReader reader;
    reader.Start(&port, c.tape, c.file);
    RecordView v;
    int32_t error = -1;
    std::string why;
    EXPECT_EQ(reader.Next(&v, &error, &why), RecordReader::kError) << c.tape << c.file;
    EXPECT_EQ(error, 0);
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
  }
  // A block that is not of this format at all.
  port.blocks[0].assign(kBlock, 0xEE);
  port.next = 0;
  RecordReader reader;
  reader.Start(&port, "TAPE-B", 2);
  RecordView v;
  int32_t error = -1;
  std::string why;
  EXPECT_EQ(reader.Next(&v, &error, &why), RecordReader::kError);
  EXPECT_NE(why.find("does not begin with a file entry"), std::string::npos) << why;
}

}  // namespace
}  // namespace rmtserver
