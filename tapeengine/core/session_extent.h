// What the control records of a session part vouch for: the session's identity (in its start
// record), and in its end or continuation record each stream's blocks on the tape set, how many
// records each member was given, and where the part lies in the cartridge's log. A reader knows
// from them when a stream is complete and which blocks a member lacks.
// Encoding and decoding only: plain records, no I/O. Decoding checks every bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tapeengine {

inline constexpr uint32_t kStartInfoMagic = 0x49535254;  // "TRSI"
inline constexpr uint32_t kPartEndMagic = 0x45505254;    // "TRPE"

#pragma pack(push, 1)
// The payload of a session start record.
struct SessionStartInfo {
  uint32_t magic;
  uint32_t version;    // 1
  uint64_t sessionId;  // random, the same on every member and tape set of the session
};
static_assert(sizeof(SessionStartInfo) == 16, "SessionStartInfo is 16 bytes");

// The head of a session end or continuation record's payload; `streams` StreamExtent and then
// `members` MemberExtent follow it.
struct PartEndHead {
  uint32_t magic;
  uint16_t version;  // 1
  uint16_t member;   // this cartridge's place in the RAID device's member list
  uint64_t sessionId;
  uint64_t partStart;  // file offset of the part's session start record on this cartridge
  uint64_t prevEnd;    // of the previous part's end or continuation record; 0: none
  uint64_t records;    // records of the part on this cartridge, its start and end included
  uint64_t blocks;     // data blocks of the part on this cartridge
  uint64_t parity;     // parity records of the part on this cartridge
  uint32_t streams;
  uint32_t members;  // 0 (and no streams) when the session's extents are not known here
};
static_assert(sizeof(PartEndHead) == 64, "PartEndHead is 64 bytes");

// One stream of the session on this tape set: blocks first .. first + count - 1, whose payload
// checksums, chained in block order with ExtendDigest from 0, give digest.
struct StreamExtent {
  uint32_t first;
  uint32_t count;
  uint32_t digest;
};
static_assert(sizeof(StreamExtent) == 12, "StreamExtent is 12 bytes");

// What the layout gave one member of the session on this tape set, whether it took it or not
// (a member that failed for a while holds fewer).
struct MemberExtent {
  uint32_t blocks;
  uint32_t parity;
};
static_assert(sizeof(MemberExtent) == 8, "MemberExtent is 8 bytes");
#pragma pack(pop)

// The largest control payload: a session of 65535 streams on a device of 64 members.
inline constexpr uint32_t kMaxControlPayload =
    sizeof(PartEndHead) + 65535 * sizeof(StreamExtent) + 64 * sizeof(MemberExtent);

// The session-wide part of an end or continuation record, the same on every member.
struct SessionExtent {
  uint64_t sessionId = 0;
  std::vector<StreamExtent> streams;  // by stream number
  std::vector<MemberExtent> members;  // by member
};

// The next link of a stream's digest.
uint32_t ExtendDigest(uint32_t digest, uint32_t payloadChecksum);

std::vector<uint8_t> EncodeStartInfo(uint64_t sessionId);
// The session id of a start record's payload; false when it is not one (an empty payload: a
// cartridge written before sessions had ids).
bool DecodeStartInfo(std::span<const uint8_t> payload, uint64_t* sessionId);

// `extent` may be null: a part whose session's extents are not known (a session marked failed
// by the cartridge itself); head.streams and head.members are set here.
std::vector<uint8_t> EncodePartEnd(PartEndHead head, const SessionExtent* extent);
// False when the payload is not a whole end record payload. *extent is null when it carries
// no extents.
bool DecodePartEnd(std::span<const uint8_t> payload, PartEndHead* head,
                   std::shared_ptr<const SessionExtent>* extent);

}  // namespace tapeengine
