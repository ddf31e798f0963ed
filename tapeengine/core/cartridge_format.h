// On-disk layout of a cartridge file: a label of kLabelSize bytes, then an append-only log of
// records, each a 32-byte header (with its own checksum) and a payload of storedLength bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tapeengine/core/session_extent.h"

namespace tapeengine {

inline constexpr uint32_t kLabelMagic = 0x31545254;   // "TRT1"
inline constexpr uint32_t kRecordMagic = 0x43455254;  // "TREC"
inline constexpr uint32_t kLabelVersion = 1;
inline constexpr uint64_t kLabelSize = 4096;
inline constexpr uint32_t kMaxBlockSize = 65536;
// A stored payload is never larger than this (a compressed block that would be stored raw).
inline constexpr uint32_t kMaxStoredSize = kMaxBlockSize;

#pragma pack(push, 1)
struct CartridgeLabel {
  uint32_t magic;
  uint32_t version;
  char tapeName[24];  // NUL-terminated
  int32_t randomId;
  int32_t sequence;  // volume of the session that the tape continues, 1 for a first tape
  uint16_t formatCode;
  uint8_t mediaType;
  uint8_t densityCode;
  int32_t expirationDate;
  int32_t blockSize;
  uint16_t sessionNo;  // session the tape was formatted to continue, 0 for none
  uint8_t formatMode;  // 0 blank, 1 operator format, 2 test tape
  // Log bytes the cartridge holds, fixed when it was made; 0 on cartridges made before it was
  // kept (they take the engine's setting).
  uint64_t capacity;
  uint8_t reserved[5];
  uint32_t checksum;  // CRC-32C of the bytes before it
};
static_assert(sizeof(CartridgeLabel) == 72, "CartridgeLabel is 72 bytes");

// Where the log is known whole, kept in the label's page so that a load need not read every
// record: the last session end or continuation record synced, from which the end records lead
// back to the log's start (PartEndHead's partStart and prevEnd), each part's summary in its
// own. Two slots, written in turn after each sync that made a new end record durable (the one
// with the higher sequence counts); a slot that is torn, stale (another label's) or does not
// lead back whole to the start is not taken, and the log is read record by record instead.
// A slot that is whole and of this label still tells two things a damaged log may no longer
// show: the log up to logEnd was synced (damage before it is damage, never a torn tail to cut),
// and no session number up to lastSession may be given again.
inline constexpr uint32_t kCheckpointMagic = 0x4B435254;  // "TRCK"
inline constexpr uint64_t kCheckpointSlots[2] = {1024, 2048};
inline constexpr uint32_t kCheckpointVersion = 2;
struct LogCheckpoint {
  uint32_t magic;
  uint32_t version;  // 2; version 1 (no lastSession, its checksum at offset 36) is read as 0
  uint64_t sequence;
  uint64_t lastEnd;      // offset of the last end or continuation record synced
  uint64_t logEnd;       // where that record ends
  int32_t labelId;       // the label's randomId
  uint16_t lastSession;  // the highest session number the log held since its label was written
  uint16_t reserved0;
  uint32_t reserved1;
  uint32_t checksum;  // CRC-32C of the bytes before it
};
static_assert(sizeof(LogCheckpoint) == 48, "LogCheckpoint is 48 bytes");

// Seals a checkpoint of the current version (magic, version, checksum).
void SealCheckpoint(LogCheckpoint* c);
// The checkpoint in a slot's bytes when they hold a whole one of either version (its magic,
// version and checksum right; a version 1 one gets lastSession 0), else false.
bool ReadCheckpoint(const uint8_t (&slot)[sizeof(LogCheckpoint)], LogCheckpoint* c);

enum RecordType : uint8_t {
  // volume = volume of the session on this tape (1, 2, ...); the payload is a
  // SessionStartInfo (empty on cartridges written before sessions had ids).
  kSessionStart = 1,
  kDataBlock = 2,  // stream, blockIndex = block number in the stream
  // blockIndex = streams the session opened; the payload is a PartEndHead and the session's
  // extents (session_extent.h), empty on cartridges written before parts carried them.
  kSessionEnd = 3,
  kContinuation = 4,  // the session goes on on the next tape; as kSessionEnd
  // Parity of one position of a stripe row of a parity device: stream = the parity unit (0 P,
  // 1 Q), blockIndex = the position's number in the session on this tape set, rawLength = the
  // parity bytes; the payload is the parity, then the row map (kMaxRowSlots at most RowSlot
  // entries and their CRC-32C), which names the data blocks the parity covers.
  kParity = 5,
};

inline constexpr uint8_t kFlagCompressed = 1;  // payload is a zstd frame of rawLength bytes
// On a session end record: the session failed while it was written (the disk filled up, say);
// what it holds stays, as on a tape, until the cartridge is erased.
inline constexpr uint8_t kFlagFailed = 2;

struct RecordHeader {
  uint32_t magic;
  uint8_t type;
  uint8_t flags;
  uint16_t session;
  uint32_t storedLength;  // payload bytes that follow the header
  uint32_t rawLength;     // block bytes before compression
  uint16_t stream;
  uint16_t volume;
  uint32_t blockIndex;
  uint32_t payloadChecksum;  // BlockChecksum of the payload
  uint32_t headerChecksum;   // CRC-32C of the 28 bytes before it
};
static_assert(sizeof(RecordHeader) == 32, "RecordHeader is 32 bytes");
static_assert(offsetof(RecordHeader, headerChecksum) == 28, "headerChecksum");
// One data block of a row position, as a parity record's row map names it; what a member's
// block can be read back with when its cartridge is lost.
struct RowSlot {
  uint16_t member;  // index in the RAID device's member list
  uint16_t stream;
  uint32_t blockIndex;
  uint32_t storedLength;
  uint32_t rawLength;
  uint32_t payloadChecksum;
  uint8_t flags;
  uint8_t used;  // 0: the slot is empty (a row that a session end left partial)
  uint8_t reserved[2];
};
static_assert(sizeof(RowSlot) == 24, "RowSlot is 24 bytes");
#pragma pack(pop)

inline constexpr size_t kMaxRowSlots = 32;
// The largest payload of a parity record: its parity and row map.
inline constexpr uint32_t kMaxPayload = kMaxStoredSize + kMaxRowSlots * sizeof(RowSlot) + 4;
// The largest payload of any record (a control record's may be larger than a block).
inline constexpr uint32_t kMaxRecordPayload =
    kMaxPayload > kMaxControlPayload ? kMaxPayload : kMaxControlPayload;
inline bool IsControl(uint8_t type) {
  return type == kSessionStart || type == kSessionEnd || type == kContinuation;
}

// Sets headerChecksum; IsValidHeader checks magic, checksum and bounds.
void SealHeader(RecordHeader* h);
bool IsValidHeader(const RecordHeader& h);
void SealLabel(CartridgeLabel* label);
bool IsValidLabel(const CartridgeLabel& label);

}  // namespace tapeengine
