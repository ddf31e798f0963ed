// How tape records are kept in the engine's 64 KiB blocks: the records of a file follow each
// other as one byte stream through the blocks of its session's only stream, each behind an
// 8-byte entry header (tag, length); a record runs on into the next block where the block
// ends. The first block of every file begins with a file entry naming the tape and the file
// number, so a reader knows it reads the file it positioned to. A header never straddles two
// blocks: where fewer than 8 bytes are left, the rest of the block is zeros, as is the rest of
// the last block of a file.
// Not thread safe: one writer or reader per session, used by one thread.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tapeservice/oxl.h"

namespace rmtserver {

// The longest record the server keeps: 4 MiB (a reader holds a record's blocks until it has
// answered, so the limit bounds the buffers one reader holds).
constexpr uint32_t kMaxRecord = 4u << 20;

constexpr uint32_t kEntryHeaderBytes = 8;
constexpr uint32_t kRecordTag = 0x31434552;  // "REC1"
constexpr uint32_t kFileTag = 0x31454C46;    // "FLE1"
constexpr uint32_t kTapeNameBytes = 24;
// The file entry's payload: the tape name (NUL-padded), the file number, a reserved word.
constexpr uint32_t kFileEntryBytes = kTapeNameBytes + 8;

// The engine's block calls, so that a test can put a recording or failing port in their place.
struct BlockPort {
  virtual ~BlockPort() = default;
  virtual int32_t GetFreeBuffer(void** buffer) = 0;
  virtual int32_t WriteBlock(void* buffer) = 0;
  virtual int32_t ReadBlock(void** buffer) = 0;
  virtual void ReleaseBuffer(void* buffer) = 0;
};

// The block calls of the tape service on `handle`, stream `stream`.
class OxlBlockPort : public BlockPort {
 public:
  OxlBlockPort(OXLHandle handle, uint16_t stream) : handle_(handle), stream_(stream) {}
  int32_t GetFreeBuffer(void** buffer) override;
  int32_t WriteBlock(void* buffer) override;
  int32_t ReadBlock(void** buffer) override;
  void ReleaseBuffer(void* buffer) override;

 private:
  OXLHandle handle_;
  uint16_t stream_;
};

// Where the bytes of a record being written come from (the client's request): Fill puts the
// next `n` bytes into `dest`, false when they cannot be had (the input ended).
struct ByteSource {
  virtual ~ByteSource() = default;
  virtual bool Fill(uint8_t* dest, size_t n) = 0;
};

// Writes the records of one file. The block being filled stays in the writer's own buffer
// until it is full (or the file ends), then is copied into a buffer of the service and
// written, so a block that the service refused is still at hand to be written again
// (Resubmit) after a change of tapes.
class RecordWriter {
 public:
  RecordWriter();
  // Starts the file's first block with its file entry.
  void Start(BlockPort* port, std::string_view tape, uint32_t file);
  // Writes one record of `length` bytes (at most kMaxRecord) from `source`. Returns 0, or the
  // error of the block write that failed (the failed block stays pending, see Resubmit), or
  // -1 when the source ended. *consumed gets how many bytes of the record were taken.
  int32_t Write(uint32_t length, ByteSource* source, uint32_t* consumed);
  // Writes the partly filled last block (zeros after the last record). 0 or the error.
  int32_t Finish();
  // After a write failed: the refused block is written again through `port` (a port of the
  // same stream on the next tape set), then the rest of the record still to go is written
  // from the source. Returns what Write returns.
  int32_t Resubmit(BlockPort* port, ByteSource* source, uint32_t* consumed);

  // After Write or Resubmit answered -1 (the source ended inside the record): the record is
  // taken back, as a tape drive writes a record whole or not at all. True when none of it had
  // reached the tape (the file goes on as if it had never been asked for); false when blocks
  // holding its beginning were written already: its rest in the writer is dropped too, so that
  // a reader meets the end of the file inside the record (an error), never the record padded
  // out with zeros.
  bool DropPartialRecord();

  uint64_t blocksWritten() const { return blocks_; }

 private:
  int32_t Submit();
  // Room for the next entry header: moves to a new block when the current one has too little.
  int32_t MakeRoomForHeader();
  int32_t Continue(ByteSource* source, uint32_t* consumed);

  BlockPort* port_ = nullptr;
  std::unique_ptr<uint8_t[]> block_;
  uint32_t used_ = 0;          // bytes of block_ filled
  bool pending_ = false;       // block_ is full and was refused: it must be written before more
  uint32_t left_ = 0;          // bytes of the current record still to come
  uint32_t length_ = 0;        // of the current record
  uint32_t recordAt_ = 0;      // where in block_ the current record's header is
  uint64_t recordBlocks_ = 0;  // blocks written when the current record began
  uint64_t blocks_ = 0;
};

// One record as the reader holds it: its length and where its bytes are (inside blocks the
// reader holds until the next call).
struct RecordView {
  uint32_t length = 0;
  std::vector<iovec> pieces;
};

// Reads the records of one file.
class RecordReader {
 public:
  enum Result { kRecord, kFileMark, kError };
  ~RecordReader();
  // Reads through `port`, expecting the file entry of (`tape`, `file`) at the beginning.
  void Start(BlockPort* port, std::string tape, uint32_t file);
  // The next record, the end of the file (the stream's end), or an error: *error gets the
  // service's error number, or 0 when the blocks do not hold what this format writes (with
  // *why saying what). After an error the reader stays failed.
  Result Next(RecordView* out, int32_t* error, std::string* why);
  // Gives back every buffer held.
  void Stop();

 private:
  int32_t NextBlock();  // releases what is held and reads the next block into cur_
  void ReleaseHeld();
  bool CheckFileEntry(const uint8_t* p, std::string* why);

  BlockPort* port_ = nullptr;
  std::string tape_;
  uint32_t file_ = 0;
  bool started_ = false;  // the file entry was read
  bool failed_ = false;
  int32_t failError_ = 0;
  std::string failWhy_;
  uint8_t* cur_ = nullptr;  // the block being read, held
  uint32_t off_ = 0;
  std::vector<void*> held_;  // blocks of the last record, cur_ not among them
};

}  // namespace rmtserver
