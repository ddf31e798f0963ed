// Read lists of a read session: for every stream, which member holds each of its blocks on the
// connected tape set, made when the session (or its part on the next tape set) is read. Where
// the session's end vouches for each stream's blocks, a list holds exactly those, each once: a
// block that no member read holds is taken from another member's copy (a mirror), rebuilt from
// its row (a parity device), or else answered as lost, never passed over.
#include <algorithm>
#include <bit>

#include "tapeengine/core/handle.h"

namespace tapeengine {
namespace {

std::string Num(uint64_t n) { return std::to_string(n); }

// Blocks that an end record may claim beyond what the members hold before its extents are not
// believed (a forged or damaged one): far more than a damaged stretch of a tape loses.
constexpr uint64_t kClaimSlack = uint64_t{1} << 20;

// The block numbers from `start` to the last one of a stream's list (in block order) that the
// list does not hold.
uint64_t GapsOf(const std::vector<MemberBlock>& list, uint32_t start) {
  uint64_t gaps = 0, next = start;
  for (const MemberBlock& b : list) {
    if (b.loc.blockIndex > next) gaps += b.loc.blockIndex - next;
    next = std::max<uint64_t>(next, uint64_t{b.loc.blockIndex} + 1);
  }
  return gaps;
}

// Puts into the gaps of a stream's list (in block order, from block `start`) entries for the
// blocks that no member read holds, as on member `lost` and not on its tape (offset 0, lengths
// unknown): parity rebuilds them.
void FillGaps(uint16_t lost, uint32_t start, std::vector<MemberBlock>* list) {
  if (list->empty()) return;
  std::vector<MemberBlock> out;
  out.reserve(list->size() + GapsOf(*list, start));
  uint64_t next = start;
  for (const MemberBlock& b : *list) {
    for (; next < b.loc.blockIndex; ++next) {
      out.push_back({{0, static_cast<uint32_t>(next), 0, 0, 0, 0}, lost});
    }
    out.push_back(b);
    next = std::max<uint64_t>(next, uint64_t{b.loc.blockIndex} + 1);
  }
  *list = std::move(out);
}

}  // namespace

Status Handle::EndOfStream(uint16_t stream) const {
  // Without an end that vouches for the streams, a damaged part may have held their last
  // blocks, and so may a row position whose maps could not be read.
  bool unsure = readDamaged_;
  if (!readVouched_ && !unsure) {
    std::lock_guard lock(parityMu_);
    unsure = parity_ && parity_->incomplete();
  }
  if (!readVouched_ && unsure && (readEnd_ == PartEnd::kEnded || readEnd_ == PartEnd::kContinued)) {
    return Error(OXL_E_MEDIA_ERROR, "the end of stream " + Num(stream) + " of session " +
                                        Num(sessionNo_) +
                                        " is not known: a damaged stretch of its tape set may "
                                        "have held its last blocks");
  }
  switch (readEnd_) {
    case PartEnd::kContinued:
      return Error(OXL_E_CONTINUATION_BLOCK, "stream " + Num(stream) + " of session " +
                                                 Num(sessionNo_) + " goes on on the next tape");
    case PartEnd::kEnded:
      return Error(OXL_E_END_OF_STREAM,
                   "stream " + Num(stream) + " of session " + Num(sessionNo_) + " has ended");
    case PartEnd::kFailed:
      return Error(OXL_E_SESSION_FAILED,
                   "session " + Num(sessionNo_) + " failed while it was written: it holds no more");
    default:
      return Error(OXL_E_SESSION_FAILED, "session " + Num(sessionNo_) +
                                             " was never ended by its writer: it holds no more");
  }
}

uint64_t Handle::AgreedSessionId(const std::vector<SessionPart>& parts, uint64_t skip,
                                 uint64_t* other) {
  struct Count {
    uint64_t id;
    int parts;
    bool vouched;  // one of them has an end record that vouches for it
  };
  std::vector<Count> counts;
  for (size_t m = 0; m < parts.size(); ++m) {
    if ((skip >> m & 1) || parts[m].sessionId == 0) continue;
    auto it = std::find_if(counts.begin(), counts.end(),
                           [&](const Count& c) { return c.id == parts[m].sessionId; });
    if (it == counts.end()) it = counts.insert(counts.end(), {parts[m].sessionId, 0, false});
    ++it->parts;
    it->vouched = it->vouched || parts[m].extent != nullptr;
  }
  *other = 0;
  if (counts.empty()) return 0;
  const Count* best = &counts[0];
  for (const Count& c : counts) {
    if (c.parts > best->parts || (c.parts == best->parts && c.vouched && !best->vouched)) {
      best = &c;
    }
  }
  for (size_t m = 0; m < parts.size(); ++m) {
    if (!(skip >> m & 1) && parts[m].sessionId != 0 && parts[m].sessionId != best->id) {
      *other |= uint64_t{1} << m;
    }
  }
  return best->id;
}

MemberBlock Handle::Missing(uint32_t stream, uint32_t block) const {
  for (size_t m = 0; m < memberParts_.size(); ++m) {
    if ((readAround_ >> m & 1) || stream >= memberParts_[m].streams.size()) continue;
    const auto& list = memberParts_[m].streams[stream];
    auto it = std::lower_bound(
        list.begin(), list.end(), block,
        [](const BlockLocation& b, uint32_t index) { return b.blockIndex < index; });
    if (it != list.end() && it->blockIndex == block) return {*it, static_cast<uint16_t>(m)};
  }
  const auto hint = static_cast<uint16_t>(readAround_ != 0 ? std::countr_zero(readAround_) : 0);
  const uint8_t flags = raid_->layout->Parity() != nullptr ? 0 : kLocationLost;
  return {{0, block, 0, 0, 0, flags}, hint};
}

void Handle::CompleteList(uint32_t stream, uint64_t first, uint64_t end,
                          std::vector<MemberBlock>* list, bool* fromTapes) const {
  std::vector<MemberBlock> out;
  out.reserve(static_cast<size_t>(end - first));
  auto it = std::lower_bound(
      list->begin(), list->end(), first,
      [](const MemberBlock& b, uint64_t index) { return b.loc.blockIndex < index; });
  *fromTapes = true;
  for (uint64_t b = first; b < end; ++b) {
    // An entry twice (two members that both claim it) is taken once.
    while (it != list->end() && it->loc.blockIndex < b) ++it;
    if (it != list->end() && it->loc.blockIndex == b) {
      out.push_back(*it++);
      continue;
    }
    out.push_back(Missing(stream, static_cast<uint32_t>(b)));
    *fromTapes = false;
  }
  *list = std::move(out);
}

Status Handle::BuildRead(uint16_t session, int volume) {
  const RaidLayout& layout = *raid_->layout;
  std::vector<SessionPart> parts(tapes_.size());
  uint64_t lost = 0;  // members whose part of the session is not there
  for (size_t m = 0; m < tapes_.size(); ++m) {
    if (!MemberHealthy(m)) {
      if (!layout.Tolerates(UnhealthyMembers())) {
        return Error(OXL_E_DRIVE_FAILED,
                     "drive " + Num(raid_->members[m]->device.number) + " has failed");
      }
      continue;
    }
    if (!tapes_[m]->FindPart(session, &parts[m]) || (volume >= 0 && parts[m].volume != volume)) {
      if (layout.NeedsEveryPart()) {
        return Error(OXL_E_NO_SUCH_SESSION, "session " + Num(session) +
                                                (volume >= 0 ? " volume " + Num(volume) : "") +
                                                " is not on " + tapes_[m]->path());
      }
      parts[m] = SessionPart();
      lost |= uint64_t{1} << m;
    }
  }
  // The members hold one part of the session each, of one volume: the one asked for, else the
  // lowest one found (a member that holds only a later part, having missed this one, is read
  // around, never mixed in). A part whose start record was lost (volume 0) may be any.
  const uint64_t unreadable = lost | UnhealthyMembers();
  int want = volume;
  for (size_t m = 0; m < parts.size() && volume < 0; ++m) {
    if ((unreadable >> m & 1) || parts[m].volume == 0) continue;
    want = want < 0 ? parts[m].volume : std::min<int>(want, parts[m].volume);
  }
  // A read from the session's start needs its first part: a later one alone would hand out
  // its first block for the stream's first.
  if (volume < 0 && want > 1) {
    return Error(OXL_E_NO_SUCH_SESSION,
                 "the start of session " + Num(session) +
                     " is on no tape set loaded in the members read: only its volume " +
                     Num(static_cast<uint32_t>(want)) + " is");
  }
  // A part of another session id, or of another volume, is not this one: read around like a
  // part that is not there.
  uint64_t other = 0;
  AgreedSessionId(parts, unreadable, &other);
  for (size_t m = 0; m < parts.size() && want >= 0; ++m) {
    if (!(unreadable >> m & 1) && parts[m].volume != 0 && parts[m].volume != want) {
      other |= uint64_t{1} << m;
    }
  }
  for (size_t m = 0; m < parts.size(); ++m) {
    if (!(other >> m & 1)) continue;
    if (layout.NeedsEveryPart()) {
      return Error(OXL_E_NO_SUCH_SESSION, "the session " + Num(session) + " on " +
                                              tapes_[m]->path() +
                                              " is another one than on the rest of the tape set");
    }
    parts[m] = SessionPart();
    lost |= uint64_t{1} << m;
  }
  const uint64_t around = lost | UnhealthyMembers();
  int ref = -1;
  for (size_t m = 0; m < parts.size(); ++m) {
    if (around >> m & 1) continue;
    // The member with the most blocks leads (of a mirror: one that missed some stands in).
    if (ref < 0 || parts[m].blocks > parts[static_cast<size_t>(ref)].blocks) {
      ref = static_cast<int>(m);
    }
  }
  if (ref < 0) {
    return Error(OXL_E_NO_SUCH_SESSION, "session " + Num(session) +
                                            (volume >= 0 ? " volume " + Num(volume) : "") +
                                            " is not on the connected tape set");
  }
  // What the session's end on this tape set vouches for: any member's end record tells it.
  std::shared_ptr<const SessionExtent> extent;
  PartEnd end = PartEnd::kOpen;
  bool damaged = false;
  uint64_t held = 0;  // blocks the parts hold, and those their parity records can give
  const ParityGeometry* geometry = layout.Parity();
  for (size_t m = 0; m < parts.size(); ++m) {
    if (around >> m & 1) continue;
    const SessionPart& p = parts[m];
    damaged = damaged || p.damaged;
    held += p.blocks + p.parityRecords * (geometry ? geometry->dataUnits() : 0);
    if (!extent && p.extent) {
      extent = p.extent;
      end = p.end;
    } else if (end == PartEnd::kOpen) {
      end = p.end;
    }
  }
  if (extent) {
    uint64_t claimed = 0;
    for (const StreamExtent& e : extent->streams) claimed += e.count;
    if (claimed > held + kClaimSlack) {
      extent.reset();
      damaged = true;
    }
  }
  // The volume read (a lead whose start record was lost does not know its own).
  const uint16_t leadVolume =
      want > 0 ? static_cast<uint16_t>(want) : parts[static_cast<size_t>(ref)].volume;
  uint32_t streamCount = extent ? static_cast<uint32_t>(extent->streams.size()) : 0;
  for (size_t m = 0; m < parts.size(); ++m) {
    if (!(around >> m & 1)) streamCount = std::max(streamCount, parts[m].streamCount);
  }
  {
    std::lock_guard plock(parityMu_);
    parity_.reset();
  }
  memberParts_ = std::move(parts);
  readLost_ = lost;
  readAround_ = around;
  const bool aroundLost = geometry != nullptr && around != 0;
  if (aroundLost && !layout.Tolerates(around)) {
    return Error(OXL_E_NO_SUCH_SESSION,
                 "session " + Num(session) + " is missing from more members than parity covers");
  }
  // Without extents (a cartridge written before parts carried them, a session never ended),
  // a parity device lists the blocks of its lost members from the row maps. When it is known
  // where each stream starts on this tape set, the blocks that the members read do not hold
  // are the gaps in their numbers from there, and those after the last one: the maps are read
  // as the readers come to them, and the tape set is read in one pass. A stream starts at
  // block 0 in the session's first part; on the next tape set, where the read of it on the
  // previous one ended, if it came to its end there (a listed stream that had no reader there
  // had no blocks there). Otherwise only the maps tell, and the lists are made from every map
  // at once.
  bool startsKnown = leadVolume == 1;
  if (!startsKnown && !readers_.empty()) {
    startsKnown = std::all_of(readers_.begin(), readers_.end(),
                              [](const auto& r) { return !r || r->startKnown; });
  }
  const std::vector<SessionPart>& partsNow = memberParts_;
  auto startOf = [&](uint32_t s) {
    return s < readers_.size() && readers_[s] ? readers_[s]->nextBlock : 0;
  };

  std::vector<std::unique_ptr<StreamReader>> readers(streamCount);
  for (uint32_t s = 0; s < streamCount; ++s) {
    readers[s] = std::make_unique<StreamReader>();
    layout.ListStream(partsNow, static_cast<size_t>(ref), s, &readers[s]->blocks);
  }
  // Each block of a row position on a lost member is covered by a parity record of the
  // position on a member read, one record a lost block: more gaps than the members read hold
  // parity records can only come of a damaged or forged log, whose lists are made from the
  // maps.
  bool fromGaps = !extent && aroundLost && startsKnown;
  if (fromGaps) {
    uint64_t records = 0, gaps = 0;
    for (size_t m = 0; m < partsNow.size(); ++m) {
      if (!(around >> m & 1)) records += partsNow[m].parity.size();
    }
    for (uint32_t s = 0; s < streamCount; ++s) gaps += GapsOf(readers[s]->blocks, startOf(s));
    fromGaps = gaps <= records;
  }
  for (uint32_t s = 0; s < streamCount; ++s) {
    std::unique_ptr<StreamReader>& r = readers[s];
    if (s >= readListed_.size() || !readListed_[s]) {
      // Not in the read list of the session, unless it was read on the previous tape set.
      if (s >= readers_.size() || !readers_[s]) {
        r.reset();
        continue;
      }
    }
    if (extent) {
      const StreamExtent e = s < extent->streams.size() ? extent->streams[s] : StreamExtent{};
      bool fromTapes = false;
      CompleteList(s, e.first, uint64_t{e.first} + e.count, &r->blocks, &fromTapes);
      if (fromTapes) {
        uint32_t digest = 0;
        for (const MemberBlock& b : r->blocks) digest = ExtendDigest(digest, b.loc.payloadChecksum);
        if (digest != e.digest) {
          r->refused = Error(OXL_E_MEDIA_ERROR,
                             "stream " + Num(s) + " of session " + Num(session) +
                                 " on this tape set is not the one its session end recorded");
        }
      }
    } else if (fromGaps) {
      FillGaps(static_cast<uint16_t>(std::countr_zero(around)), startOf(s), &r->blocks);
      r->tailPending = true;
    } else {
      if (aroundLost) {
        OpenParityRead().ListLostAfter(around, s, ParityRead::kFromTheStart, &r->blocks);
        std::sort(r->blocks.begin(), r->blocks.end(),
                  [](const ReadLocation& a, const ReadLocation& b) {
                    return a.loc.blockIndex < b.loc.blockIndex;
                  });
      }
      // A block between two that the members hold is not passed over.
      if (!r->blocks.empty()) {
        const uint64_t first = startsKnown ? startOf(s) : r->blocks.front().loc.blockIndex;
        const uint64_t last = r->blocks.back().loc.blockIndex;
        if (first <= last && last - first < held + kClaimSlack) {
          bool fromTapes = false;
          CompleteList(s, first, last + 1, &r->blocks, &fromTapes);
        } else {
          damaged = true;
        }
      }
    }
    // Resume where the previous tape set left the stream.
    if (s < readers_.size() && readers_[s]) {
      const uint32_t next = readers_[s]->nextBlock;
      r->nextBlock = next;
      auto it = std::lower_bound(
          r->blocks.begin(), r->blocks.end(), next,
          [](const ReadLocation& b, uint32_t index) { return b.loc.blockIndex < index; });
      r->pos = static_cast<uint32_t>(it - r->blocks.begin());
    }
  }
  readers_ = std::move(readers);
  ++readGeneration_;
  readStreamCount_ = streamCount;
  readEnd_ = end;
  readVouched_ = extent != nullptr;
  readDamaged_ = damaged;
  volume_ = leadVolume;
  return Status();
}

void Handle::CarryReadPositions() {
  for (auto& r : readers_) {
    if (!r) continue;
    const uint32_t pos = std::min<uint32_t>(r->pos.load(), r->size());
    const bool toItsEnd = r->pos.load() >= r->size() && (!r->tailPending || r->tailKnown.load());
    r->startKnown = toItsEnd;
    if (pos == 0) continue;
    // A block answered as lost was not delivered: the next tape set may hold it after all.
    const BlockLocation& last = r->at(pos - 1).loc;
    r->nextBlock = (last.flags & kLocationLost) ? last.blockIndex : last.blockIndex + 1;
    if (last.flags & kLocationLost) r->startKnown = false;
  }
}

}  // namespace tapeengine
