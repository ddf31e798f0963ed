// Encoding of the payloads of session start, end and continuation records.
#include "tapeengine/core/session_extent.h"

#include <cstring>

#include "tapeengine/core/checksum.h"

namespace tapeengine {

// Turns the control payloads of a session part into bytes and back by copying packed structs as
// they lie in memory. An end payload is a head, the stream extents and the member extents without
// gaps, so the head's two counts fix where each array starts. Encoders fill in magic, version and
// counts; decoders also demand the exact size. The digest chains one checksum at a time, so block
// order matters.
uint32_t ExtendDigest(uint32_t digest, uint32_t payloadChecksum) {
  return Crc32c(digest, &payloadChecksum, sizeof payloadChecksum);
}

std::vector<uint8_t> EncodeStartInfo(uint64_t sessionId) {
  const SessionStartInfo info{kStartInfoMagic, 1, sessionId};
  std::vector<uint8_t> out(sizeof info);
  std::memcpy(out.data(), &info, sizeof info);
  return out;
}

bool DecodeStartInfo(std::span<const uint8_t> payload, uint64_t* sessionId) {
  SessionStartInfo info;
  if (payload.size() != sizeof info) return false;
  std::memcpy(&info, payload.data(), sizeof info);
  if (info.magic != kStartInfoMagic || info.version != 1) return false;
  *sessionId = info.sessionId;
  return true;
}

std::vector<uint8_t> EncodePartEnd(PartEndHead head, const SessionExtent* extent) {
  head.magic = kPartEndMagic;
  head.version = 1;
  head.streams = extent ? static_cast<uint32_t>(extent->streams.size()) : 0;
  head.members = extent ? static_cast<uint32_t>(extent->members.size()) : 0;
  const size_t streamBytes = size_t{head.streams} * sizeof(StreamExtent);
  const size_t memberBytes = size_t{head.members} * sizeof(MemberExtent);
  // Two streams and three members make 64 + 24 + 24 = 112 bytes.
  std::vector<uint8_t> out(sizeof head + streamBytes + memberBytes);
  std::memcpy(out.data(), &head, sizeof head);
  if (extent != nullptr) {
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (streamBytes) std::memcpy(out.data() + sizeof head, extent->streams.data(), streamBytes);
    if (memberBytes) {
      std::memcpy(out.data() + sizeof head + streamBytes, extent->members.data(), memberBytes);
    }
  }
  return out;
}

bool DecodePartEnd(std::span<const uint8_t> payload, PartEndHead* head,
                   std::shared_ptr<const SessionExtent>* extent) {
  extent->reset();
  if (payload.size() < sizeof *head) return false;
  std::memcpy(head, payload.data(), sizeof *head);
  // The counts are bounded before sizes are worked out from them, which caps the payload at 64 +
  // 786420 + 512 bytes.
  if (head->magic != kPartEndMagic || head->version != 1 || head->streams > 65535 ||
      head->members > 64) {
    return false;
  }
  const size_t streamBytes = size_t{head->streams} * sizeof(StreamExtent);
  const size_t memberBytes = size_t{head->members} * sizeof(MemberExtent);
  if (payload.size() != sizeof *head + streamBytes + memberBytes) return false;
  // A valid payload without extents: success, with *extent left null.
  if (head->streams == 0 && head->members == 0) return true;
  auto e = std::make_shared<SessionExtent>();
  e->sessionId = head->sessionId;
  e->streams.resize(head->streams);
  e->members.resize(head->members);
  if (streamBytes) std::memcpy(e->streams.data(), payload.data() + sizeof *head, streamBytes);
  if (memberBytes) {
    std::memcpy(e->members.data(), payload.data() + sizeof *head + streamBytes, memberBytes);
  }
  *extent = std::move(e);
  return true;
}

}  // namespace tapeengine
