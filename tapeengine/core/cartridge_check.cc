// Full read of a cartridge file: every header and every payload checksum.
#include "tapeengine/core/cartridge_check.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "tapeengine/core/checksum.h"
#include "tapeengine/core/record_scan.h"

namespace tapeengine {
namespace {

// Walks a cartridge file from its label to its end and turns what it finds into a CartridgeCheck,
// which the formatters print and CheckIsClean judges. CheckCartridge reads one header at a time,
// verifies the payload of control, data and parity records, and files the result under the session
// through the two lookup helpers. Damage becomes a list entry or a torn tail rather than an error,
// so the walk goes on wherever a later position in the log is known. An error Status means the
// check is incomplete.
CheckedSession* SessionFor(CartridgeCheck* c, uint16_t session) {
  if (!c->sessions.empty() && c->sessions.back().session == session) return &c->sessions.back();
  for (auto& s : c->sessions) {
    if (s.session == session) return &s;
  }
  c->sessions.push_back({session, 0, "open", 0, {}, 0});
  return &c->sessions.back();
}

// The pointer holds only until the next stream is added to this session, since push_back may move
// the entries. SessionFor's result has the same limit, so the walk looks both up anew for each
// record.
CheckedStream* StreamFor(CheckedSession* s, uint16_t stream) {
  for (auto& st : s->streams) {
    if (st.stream == stream) return &st;
  }
  s->streams.push_back({stream, 0, 0, 0});
  return &s->streams.back();
}

}  // namespace

Status CheckCartridge(const std::string& path, CartridgeCheck* out, Storage& storage) {
  *out = CartridgeCheck();
  std::unique_ptr<StorageFile> file;
  if (Status s = storage.Open(path, Storage::OpenMode::kRead, &file); !s.ok()) return s;
  uint64_t size = 0;
  if (Status s = file->Size(&size); !s.ok()) return s;
  out->fileSize = size;
  if (size < sizeof out->label) return Error(OXL_E_MEDIA_ERROR, path + " has no label");
  if (Status s = file->ReadAt(0, &out->label, sizeof out->label); !s.ok()) return s;
  if (!IsValidLabel(out->label)) return Error(OXL_E_MEDIA_ERROR, path + " has a damaged label");

  std::vector<uint8_t> payload(kMaxRecordPayload);
  uint64_t off = kLabelSize;
  uint16_t lastSession = 0;
  // Damage before the end the checkpoint names was synced: a damaged stretch, never a torn tail.
  LogCheckpoint checkpoint{};
  // With no checkpoint this is 0, so off < syncedEnd is never true and damage with no whole record
  // after it counts as a torn tail.
  const uint64_t syncedEnd =
      FindCheckpoint(*file, out->label.randomId, size, &checkpoint) ? checkpoint.logEnd : 0;
  while (off < size) {
    RecordHeader h;
    const char* bad = nullptr;
    if (Status s = ReadRecordHeader(*file, off, size, &h, &bad); !s.ok()) return s;
    // A control record is checked whole, as the engine's load takes it.
    if (bad == nullptr && IsControl(h.type)) {
      if (Status s = file->ReadAt(off + sizeof h, payload.data(), h.storedLength); !s.ok()) {
        return s;
      }
      if (BlockChecksum(payload.data(), h.storedLength) != h.payloadChecksum) {
        bad = "bad control record payload";
      }
    }
    // A bad header or control payload means this record's length can't be used to step over it, so
    // the next position has to be searched for. Starting at off + 1 keeps the search from stopping
    // at the same record.
    if (bad != nullptr) {
      FoundRecord next;
      if (Status s = FindNextRecord(*file, off + 1, size, lastSession, &next); !s.ok()) return s;
      // For example, damage at 5000 with a synced end of 6000 and no later record gives the
      // stretch 5000 to 6000, and reading resumes at 6000.
      if (!next.found && off < syncedEnd) {
        out->skipped.push_back({off, syncedEnd, lastSession, true});
        off = syncedEnd;
        continue;
      }
      // off stays at the bad record, so validEnd becomes the offset where the torn tail starts.
      if (!next.found) {
        out->tornTail = bad;
        break;
      }
      out->skipped.push_back({off, next.offset, next.header.session});
      off = next.offset;
      continue;
    }
    lastSession = h.session;
    ++out->records;
    CheckedSession* session = SessionFor(out, h.session);
    switch (h.type) {
      case kSessionStart:
        session->volume = h.volume;
        break;
      case kSessionEnd:
        session->end = (h.flags & kFlagFailed) != 0 ? "failed" : "ended";
        // An end or continuation record carries the stream count in blockIndex. The maximum keeps
        // a higher count already seen from data blocks, and streams without blocks are counted
        // though they get no CheckedStream.
        session->streamCount = std::max(session->streamCount, h.blockIndex);
        break;
      case kContinuation:
        session->end = "continued on the next tape";
        session->streamCount = std::max(session->streamCount, h.blockIndex);
        break;
      case kDataBlock: {
        if (Status s = file->ReadAt(off + sizeof h, payload.data(), h.storedLength); !s.ok()) {
          return s;
        }
        // A block with a bad payload still has a whole header, so it is listed as damaged yet
        // counted in its stream, and the walk steps over it by its length.
        if (BlockChecksum(payload.data(), h.storedLength) != h.payloadChecksum) {
          out->damaged.push_back({off, h.session, h.stream, h.blockIndex});
        }
        CheckedStream* stream = StreamFor(session, h.stream);
        // Block index 0 is a valid first block, so the count, not firstBlock, tells whether the
        // stream is new. lastBlock is the latest in log order, not the highest.
        if (stream->blocks == 0) stream->firstBlock = h.blockIndex;
        stream->lastBlock = h.blockIndex;
        ++stream->blocks;
        // Stream numbers start at 0: a block of stream 3 proves at least 4 streams, even if the
        // session never got an end record.
        session->streamCount = std::max<uint32_t>(session->streamCount, h.stream + 1u);
        break;
      }
      case kParity: {
        if (Status s = file->ReadAt(off + sizeof h, payload.data(), h.storedLength); !s.ok()) {
          return s;
        }
        if (BlockChecksum(payload.data(), h.storedLength) != h.payloadChecksum) {
          out->damaged.push_back({off, h.session, h.stream, h.blockIndex, true});
        }
        ++session->parityRecords;
        break;
      }
    }
    off += sizeof h + h.storedLength;
  }
  out->validEnd = off;
  return Status();
}

std::string FormatCartridgeCheck(const CartridgeCheck& c) {
  std::string text;
  char line[256];
  // The precision of 24 bounds the read of tapeName, so a name that fills its field without a
  // terminating NUL is not read past that.
  std::snprintf(line, sizeof line,
                "tape \"%.24s\" id %d sequence %d format %u media %u density %u expires %d "
                "block size %d session %u mode %u\n",
                c.label.tapeName, c.label.randomId, c.label.sequence, c.label.formatCode,
                c.label.mediaType, c.label.densityCode, c.label.expirationDate, c.label.blockSize,
                c.label.sessionNo, c.label.formatMode);
  text += line;
  std::snprintf(line, sizeof line,
                "%" PRIu64 " records, log ends at %" PRIu64 " of %" PRIu64 " bytes\n", c.records,
                c.validEnd, c.fileSize);
  text += line;
  for (const auto& s : c.sessions) {
    std::snprintf(line, sizeof line, "session %u volume %u: %s, %u streams\n", s.session, s.volume,
                  s.end.c_str(), s.streamCount);
    text += line;
    if (s.parityRecords > 0) {
      std::snprintf(line, sizeof line, "  parity: %" PRIu64 " records\n", s.parityRecords);
      text += line;
    }
    for (const auto& st : s.streams) {
      std::snprintf(line, sizeof line, "  stream %u: %" PRIu64 " blocks (%u to %u)\n", st.stream,
                    st.blocks, st.firstBlock, st.lastBlock);
      text += line;
    }
  }
  for (const auto& d : c.damaged) {
    if (d.parity) {
      std::snprintf(line, sizeof line,
                    "damaged: session %u parity %c of row position %u at %" PRIu64
                    " fails its checksum\n",
                    d.session, d.stream == 0 ? 'P' : 'Q', d.block, d.offset);
      text += line;
      continue;
    }
    std::snprintf(line, sizeof line,
                  "damaged: session %u stream %u block %u at %" PRIu64 " fails its checksum\n",
                  d.session, d.stream, d.block, d.offset);
    text += line;
  }
  text += FormatSkippedStretches(c);
  if (!c.tornTail.empty()) {
    std::snprintf(line, sizeof line, "torn tail at %" PRIu64 ": %s\n", c.validEnd,
                  c.tornTail.c_str());
    text += line;
  }
  return text;
}

std::string FormatSkippedStretches(const CartridgeCheck& c) {
  std::string text;
  char line[256];
  for (const auto& d : c.skipped) {
    // Here nextSession holds the last session read before the damage, not one that follows, so
    // this wording leaves it out.
    if (d.toSyncedEnd) {
      std::snprintf(line, sizeof line,
                    "damaged stretch at %" PRIu64 " to %" PRIu64 " (%" PRIu64
                    " bytes): skipped, synced before the log's checkpoint, so no torn tail\n",
                    d.begin, d.end, d.end - d.begin);
    } else {
      std::snprintf(line, sizeof line,
                    "damaged stretch at %" PRIu64 " to %" PRIu64 " (%" PRIu64
                    " bytes): skipped, the log goes on with session %u\n",
                    d.begin, d.end, d.end - d.begin, d.nextSession);
    }
    text += line;
  }
  return text;
}

// Sessions left open or marked failed do not count against the cartridge. A default CartridgeCheck
// also passes, so the Status of CheckCartridge must be looked at first.
bool CheckIsClean(const CartridgeCheck& c) {
  return c.damaged.empty() && c.skipped.empty() && c.tornTail.empty();
}

}  // namespace tapeengine
