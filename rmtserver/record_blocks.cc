// Tape records in the engine's blocks.
#include "rmtserver/record_blocks.h"

#include <cstring>

namespace rmtserver {
namespace {

// Packs the records of a tape file into fixed-size blocks and takes them apart again. When
// writing, Start lays down the file entry, Write adds a header and Continue copies the bytes in,
// while Submit sends the block and keeps a refused one in block_ for Resubmit. When reading, Next
// walks the entry headers and hands out pointers into the port's own buffers, which stay held
// until the next call. Both sides need Start first, and both rely on zeros after a block's last
// entry to mean that nothing more follows there.
constexpr uint32_t kBlock = OXL_BLOCK_SIZE;

// The low byte goes first whatever the host's byte order, so kRecordTag is stored as 52 45 43 31.
void PutWord(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t Word(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

int32_t OxlBlockPort::GetFreeBuffer(void** buffer) {
  uint32_t available = 0;
  return OXLGetFreeBuffers(handle_, buffer, 1, &available);
}

int32_t OxlBlockPort::WriteBlock(void* buffer) {
  return OXLRAIDWriteBlockDaemon(handle_, buffer, stream_);
}

int32_t OxlBlockPort::ReadBlock(void** buffer) {
  uint32_t length = 0;
  int32_t r = OXLRAIDReadBlockDaemon(handle_, buffer, &length, stream_);
  // Every block this server writes is whole; a shorter one is not of this format.
  if (r == 0 && length != kBlock) {
    // NextBlock keeps no buffer when a read fails, so a short block has to be given back here.
    OXLReleaseBuffers(handle_, *buffer, 1);
    return OXL_E_MEDIA_ERROR;
  }
  return r;
}

void OxlBlockPort::ReleaseBuffer(void* buffer) { OXLReleaseBuffers(handle_, buffer, 1); }

// ---- writer ----

RecordWriter::RecordWriter() : block_(new uint8_t[kBlock]) {}

void RecordWriter::Start(BlockPort* port, std::string_view tape, uint32_t file) {
  port_ = port;
  used_ = 0;
  pending_ = false;
  left_ = 0;
  blocks_ = 0;
  uint8_t* p = block_.get();
  PutWord(p, kFileTag);
  PutWord(p + 4, kFileEntryBytes);
  std::memset(p + kEntryHeaderBytes, 0, kFileEntryBytes);
  std::memcpy(p + kEntryHeaderBytes, tape.data(),
              tape.size() < kTapeNameBytes - 1 ? tape.size() : kTapeNameBytes - 1);
  PutWord(p + kEntryHeaderBytes + kTapeNameBytes, file);
  used_ = kEntryHeaderBytes + kFileEntryBytes;
}

int32_t RecordWriter::Submit() {
  // block_ still holds bytes of the block sent before, which a reader would take for entries;
  // zeros tell it to move on.
  std::memset(block_.get() + used_, 0, kBlock - used_);
  void* buffer = nullptr;
  int32_t r = port_->GetFreeBuffer(&buffer);
  if (r == 0) {
    std::memcpy(buffer, block_.get(), kBlock);
    r = port_->WriteBlock(buffer);
  }
  if (r != 0) {
    // used_ and block_ stay as they are, so the same block can be submitted again.
    pending_ = true;
    return r;
  }
  ++blocks_;
  used_ = 0;
  return 0;
}

int32_t RecordWriter::MakeRoomForHeader() {
  // With used_ at 65530 only 6 bytes are left, so the block goes out with 6 zeros at its end and
  // the header starts the next one. Exactly 8 bytes left still take a header.
  if (kBlock - used_ >= kEntryHeaderBytes) return 0;
  return Submit();
}

int32_t RecordWriter::Write(uint32_t length, ByteSource* source, uint32_t* consumed) {
  *consumed = 0;
  if (int32_t r = MakeRoomForHeader(); r != 0) return r;
  recordAt_ = used_;
  recordBlocks_ = blocks_;
  uint8_t* p = block_.get() + used_;
  PutWord(p, kRecordTag);
  PutWord(p + 4, length);
  used_ += kEntryHeaderBytes;
  length_ = length;
  left_ = length;
  return Continue(source, consumed);
}

int32_t RecordWriter::Continue(ByteSource* source, uint32_t* consumed) {
  while (left_ > 0) {
    if (used_ == kBlock) {
      if (int32_t r = Submit(); r != 0) return r;
    }
    // A 65536-byte record right after the file entry starts with used_ at 48: 65488 bytes go into
    // this block and the last 48 into the next.
    uint32_t n = kBlock - used_ < left_ ? kBlock - used_ : left_;
    if (!source->Fill(block_.get() + used_, n)) return -1;
    used_ += n;
    left_ -= n;
    *consumed = length_ - left_;
  }
  // A record that fills its block exactly is written now, so that its write's result is the
  // record's.
  if (used_ == kBlock) return Submit();
  return 0;
}

bool RecordWriter::DropPartialRecord() {
  if (left_ == 0) return true;
  left_ = 0;
  // No block has gone out since the header was placed, so moving used_ back to it removes the
  // record and keeps those before it.
  if (blocks_ == recordBlocks_ && !pending_) {
    used_ = recordAt_;
    return true;
  }
  // Emptying the writer leaves Finish nothing to write. The file has to end here, as a reader
  // would take a further block for the rest of this record.
  used_ = 0;
  pending_ = false;
  return false;
}

int32_t RecordWriter::Finish() {
  if (used_ == 0 && !pending_) return 0;
  return Submit();
}

int32_t RecordWriter::Resubmit(BlockPort* port, ByteSource* source, uint32_t* consumed) {
  port_ = port;
  *consumed = length_ - left_;
  if (pending_) {
    pending_ = false;
    if (int32_t r = Submit(); r != 0) return r;
  }
  return Continue(source, consumed);
}

// ---- reader ----

RecordReader::~RecordReader() { Stop(); }

void RecordReader::Start(BlockPort* port, std::string tape, uint32_t file) {
  // Stop comes before port_ changes, since held buffers must go back to the port that lent them.
  Stop();
  port_ = port;
  tape_ = std::move(tape);
  file_ = file;
  started_ = false;
  failed_ = false;
  failError_ = 0;
  failWhy_.clear();
}

void RecordReader::ReleaseHeld() {
  for (void* b : held_) port_->ReleaseBuffer(b);
  held_.clear();
}

void RecordReader::Stop() {
  if (port_ == nullptr) return;
  ReleaseHeld();
  if (cur_ != nullptr) port_->ReleaseBuffer(cur_);
  cur_ = nullptr;
  off_ = 0;
}

// Overwrites cur_, so the caller must have released the old block or moved it to held_ first.
int32_t RecordReader::NextBlock() {
  void* b = nullptr;
  int32_t r = port_->ReadBlock(&b);
  if (r != 0) return r;
  cur_ = static_cast<uint8_t*>(b);
  off_ = 0;
  return 0;
}

bool RecordReader::CheckFileEntry(const uint8_t* p, std::string* why) {
  if (Word(p) != kFileTag || Word(p + 4) != kFileEntryBytes) {
    *why = "the first block of file " + std::to_string(file_) +
           " does not begin with a file entry of this server";
    return false;
  }
  char name[kTapeNameBytes + 1] = {};
  std::memcpy(name, p + kEntryHeaderBytes, kTapeNameBytes);
  const uint32_t file = Word(p + kEntryHeaderBytes + kTapeNameBytes);
  if (tape_ != name || file != file_) {
    *why = "file " + std::to_string(file_) + " of tape " + tape_ + " holds file " +
           std::to_string(file) + " of tape " + name;
    return false;
  }
  return true;
}

RecordReader::Result RecordReader::Next(RecordView* out, int32_t* error, std::string* why) {
  // The buffers go back at once, so out->pieces is not to be used after kError.
  auto fail = [&](int32_t e, std::string text) {
    ReleaseHeld();
    if (cur_ != nullptr) port_->ReleaseBuffer(cur_);
    cur_ = nullptr;
    failed_ = true;
    failError_ = e;
    failWhy_ = std::move(text);
    *error = failError_;
    *why = failWhy_;
    return kError;
  };
  if (failed_) {
    *error = failError_;
    *why = failWhy_;
    return kError;
  }
  ReleaseHeld();
  out->pieces.clear();
  // Find the next entry header.
  for (;;) {
    if (cur_ != nullptr && kBlock - off_ >= kEntryHeaderBytes && Word(cur_ + off_) != 0) break;
    if (cur_ != nullptr) {
      port_->ReleaseBuffer(cur_);
      cur_ = nullptr;
    }
    int32_t r = NextBlock();
    if (r == OXL_E_END_OF_STREAM) {
      if (!started_) return fail(0, "file " + std::to_string(file_) + " holds no block");
      return kFileMark;
    }
    if (r != 0) return fail(r, "");
    if (!started_) {
      std::string text;
      if (!CheckFileEntry(cur_, &text)) return fail(0, text);
      started_ = true;
      off_ = kEntryHeaderBytes + kFileEntryBytes;
    }
  }
  const uint8_t* h = cur_ + off_;
  // Checked before the record's bytes are gathered, the length limit keeps a record within 65
  // blocks: the one with its header and 64 more for 4 MiB.
  if (Word(h) != kRecordTag || Word(h + 4) > kMaxRecord) {
    return fail(0, "an entry of file " + std::to_string(file_) + " is no record of this server");
  }
  const uint32_t length = Word(h + 4);
  off_ += kEntryHeaderBytes;
  uint32_t left = length;
  while (left > 0) {
    if (off_ == kBlock) {
      held_.push_back(cur_);
      // The block is in held_ now; left in cur_ as well, it would be released twice if the next
      // read fails.
      cur_ = nullptr;
      int32_t r = NextBlock();
      if (r == OXL_E_END_OF_STREAM) {
        return fail(0, "file " + std::to_string(file_) + " ends inside a record");
      }
      if (r != 0) return fail(r, "");
    }
    uint32_t n = kBlock - off_ < left ? kBlock - off_ : left;
    out->pieces.push_back({cur_ + off_, n});
    off_ += n;
    left -= n;
  }
  out->length = length;
  return kRecord;
}

}  // namespace rmtserver
