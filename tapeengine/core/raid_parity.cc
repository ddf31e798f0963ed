// Levels 5 and 6: stripe rows of dataUnits units and one (P) or two (P, Q) parity units, the
// units rotating over the members from row to row (ParityGeometry). Blocks of every stream fill
// the rows in the order they are written (ParityRows); a member's blocks are read from its own
// tape, and around a lost member from the rest of their row position (ParityRead). A stale
// member is rebuilt by writing every block and parity record it should hold, computed from
// the others.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "tapeengine/core/checksum.h"
#include "tapeengine/core/parity_codec.h"
#include "tapeengine/core/parity_read.h"
#include "tapeengine/core/raid_layout.h"

namespace tapeengine {
namespace {

std::string Num(uint64_t n) { return std::to_string(n); }

class ParityLayout final : public RaidLayout {
 public:
  ParityLayout(const RaidConfig& config, size_t parityUnits)
      : RaidLayout(config.number, config.members.size()), level_(config.level) {
    g_.members = config.members.size();
    g_.parityUnits = parityUnits;
    g_.stripeBlocks = StripeBlocks(config.stripeSize);
  }

  uint8_t level() const override { return level_; }

  // The open row decides when the block is appended.
  Placement Place(uint16_t, uint32_t) const override { return {0, false, true}; }

  bool Tolerates(uint64_t failed) const override {
    return static_cast<size_t>(std::popcount(failed)) <= g_.parityUnits;
  }
  uint64_t CopiesOf(size_t) const override { return 0; }
  // A member without the session (it missed it) is read around like a lost one.
  bool NeedsEveryPart() const override { return false; }

  void ListStream(std::span<const SessionPart> parts, size_t, uint32_t stream,
                  std::vector<MemberBlock>* out) const override {
    ListSpreadStream(parts, stream, out);
  }

  Status CanRebuild() const override { return Status(); }

  // The working member with the most sessions among those that lack nothing names the tape
  // set's content (any working one when each lacks something); the first other member that
  // failed, is empty, lacks records (it missed blocks while it was failed, or a session: a
  // blank replacement), or holds other sessions is stale.
  Status ChooseRebuild(std::span<const MemberState> members, RebuildChoice* choice) const override {
    const MemberState* good = nullptr;
    for (const MemberState& m : members) {
      if (!m.working || !m.loaded) continue;
      if (good == nullptr || (good->lacking && !m.lacking) ||
          (good->lacking == m.lacking &&
           (m.sessions > good->sessions ||
            (m.sessions == good->sessions && m.records > good->records)))) {
        good = &m;
      }
    }
    if (good == nullptr) {
      return Error(OXL_E_DRIVE_FAILED,
                   "RAID device " + Num(raid()) + " has no working member with a tape");
    }
    for (size_t i = 0; i < members.size(); ++i) {
      const MemberState& m = members[i];
      if (&m == good) continue;
      if (!m.working || !m.loaded || m.lacking || m.sessions != good->sessions ||
          m.lastSession != good->lastSession) {
        choice->inStep = static_cast<size_t>(good - members.data());
        choice->stale = i;
        return Status();
      }
    }
    return Error(OXL_E_NOTHING_TO_REBUILD,
                 "every member of RAID device " + Num(raid()) + " is in step");
  }

  Status RebuildMember(std::span<Cartridge* const> tapes, const RebuildChoice& choice,
                       Cartridge& out, RebuildProgress* progress) const override;

  // Rows put parityUnits of every memberCount units on each member: the tape set holds
  // dataUnits members' worth of data. A member takes data until its log is full; the parity of
  // the row it is in goes after it (parity is never refused for room), so a member's log can
  // pass its capacity by at most one row's parity records.
  uint64_t TapeSetCapacity(uint64_t memberCapacity) const override {
    const uint64_t k = g_.dataUnits();
    if (memberCapacity > std::numeric_limits<uint64_t>::max() / k) {
      return std::numeric_limits<uint64_t>::max();
    }
    return memberCapacity * k;
  }
  const ParityGeometry* Parity() const override { return &g_; }

 private:
  Status RebuildSession(const std::vector<Cartridge*>& sources, Cartridge& out,
                        const PartSummary& summary, size_t stale, RowBuffers* buffers,
                        RebuildProgress* progress) const;

  const uint8_t level_;
  ParityGeometry g_;
};

Status ParityLayout::RebuildMember(std::span<Cartridge* const> tapes, const RebuildChoice& choice,
                                   Cartridge& out, RebuildProgress* progress) const {
  const Cartridge& model = *tapes[choice.inStep];
  // The stale member's old copy is read too, where it holds the same session part: its own
  // blocks and maps that come back whole are taken, and only what it lacks is rebuilt (the
  // others may lack other blocks of the same rows).
  std::vector<Cartridge*> sources(tapes.begin(), tapes.end());
  const std::vector<PartSummary> parts = model.Parts();
  uint64_t total = 0;
  for (const PartSummary& part : parts) total += part.blocks + part.parityRecords;
  progress->total.store(total, std::memory_order_relaxed);
  RowBuffers buffers(g_.members);
  for (const PartSummary& part : parts) {
    if (Status s = RebuildSession(sources, out, part, choice.stale, &buffers, progress); !s.ok()) {
      return s;
    }
  }
  return Status();
}

Status ParityLayout::RebuildSession(const std::vector<Cartridge*>& sources, Cartridge& out,
                                    const PartSummary& summary, size_t stale, RowBuffers* buffers,
                                    RebuildProgress* progress) const {
  const uint16_t session = summary.session;
  std::vector<SessionPart> parts(sources.size());
  std::vector<Cartridge*> readable(sources);
  for (size_t m = 0; m < sources.size(); ++m) {
    if (readable[m] == nullptr) continue;
    // A part of another session of that number is none of this one.
    if (!readable[m]->FindPart(session, &parts[m]) || parts[m].volume != summary.volume ||
        (parts[m].sessionId != 0 && summary.sessionId != 0 &&
         parts[m].sessionId != summary.sessionId)) {
      readable[m] = nullptr;
      parts[m] = SessionPart();
    }
  }
  std::unique_ptr<ParityRead> rows;
  if (Status s = ParityRead::Load(g_, readable, &parts, session, &rows); !s.ok()) return s;
  rows->AddUnmapped();
  ControlInfo info;
  info.sessionId = summary.sessionId;
  info.member = static_cast<uint16_t>(stale);
  if (Status s =
          out.AppendControl(kSessionStart, session, summary.volume, summary.streamCount, info);
      !s.ok()) {
    return s;
  }
  const size_t k = g_.dataUnits();
  uint64_t blocks = 0, parity = 0;  // records written for the member
  const uint64_t perPosition =
      rows->positions().empty()
          ? 0
          : (summary.blocks + summary.parityRecords) / rows->positions().size();
  for (const ParityRead::Position& p : rows->positions()) {
    progress->done.fetch_add(perPosition, std::memory_order_relaxed);
    uint64_t missing = 0;
    if (Status s = rows->ReadPosition(p, 0, buffers, &missing); !s.ok()) return s;
    // The map of the position, with the checksums of blocks that only their own records named.
    RowSlot slots[kMaxRowSlots];
    std::memcpy(slots, rows->slots(p), k * sizeof(RowSlot));
    for (size_t j = 0; j < k; ++j) {
      if (slots[j].used && !(missing >> j & 1) && slots[j].payloadChecksum == 0) {
        slots[j].payloadChecksum = BlockChecksum(buffers->unit(j), slots[j].storedLength);
      }
    }
    for (size_t j = 0; j < k; ++j) {
      const RowSlot& d = slots[j];
      if (!d.used || d.member != stale) continue;
      RecordHeader h{};
      h.session = session;
      h.volume = summary.volume;
      h.stream = d.stream;
      h.blockIndex = d.blockIndex;
      h.flags = d.flags;
      h.storedLength = d.storedLength;
      h.rawLength = d.rawLength;
      h.payloadChecksum = d.payloadChecksum;
      if (Status s = out.AppendBlock(h, buffers->unit(j), std::numeric_limits<uint64_t>::max());
          !s.ok()) {
        return s;
      }
      ++blocks;
    }
    const uint64_t row = p.number / g_.stripeBlocks;
    bool holdsParity = false;
    for (size_t u = 0; u < g_.parityUnits; ++u) holdsParity |= g_.ParityMember(row, u) == stale;
    if (!holdsParity) continue;
    // Parity is made of every data unit of the row: one that no member read holds and no map
    // read names may have held a block, and parity made without it would pass for whole.
    if (p.unknownUnits != 0) {
      for (size_t j = 0; j < k; ++j) {
        if (!(p.unknownUnits >> j & 1)) continue;
        return Error(OXL_E_MEDIA_ERROR,
                     "row position " + Num(p.number) + " of session " + Num(session) +
                         ": no member read holds its map and member " + Num(g_.DataMember(row, j)) +
                         " cannot be read, so the parity of member " + Num(stale) +
                         " cannot be made");
      }
    }
    EncodeParity(k, p.length, buffers->units(), buffers->unit(k),
                 g_.parityUnits > 1 ? buffers->unit(k + 1) : nullptr);
    const size_t mapBytes = k * sizeof(RowSlot);
    const uint32_t crc = Crc32c(0, slots, mapBytes);
    for (size_t u = 0; u < g_.parityUnits; ++u) {
      if (g_.ParityMember(row, u) != stale) continue;
      uint8_t* payload = buffers->unit(k + u);
      std::memcpy(payload + p.length, slots, mapBytes);
      std::memcpy(payload + p.length + mapBytes, &crc, sizeof crc);
      RecordHeader h{};
      h.session = session;
      h.volume = summary.volume;
      h.stream = static_cast<uint16_t>(u);
      h.blockIndex = p.number;
      h.rawLength = p.length;
      h.storedLength = static_cast<uint32_t>(p.length + mapBytes + sizeof crc);
      h.payloadChecksum = BlockChecksum(payload, h.storedLength);
      uint64_t end = 0;
      if (Status s = out.AppendParity(h, payload, &end); !s.ok()) return s;
      // The buffer serves the next position: the record goes out first.
      if (Status s = out.Flush(); !s.ok()) return s;
      ++parity;
    }
  }
  // Every record the session gave the member, or the rebuild failed: a row whose map no
  // member read holds is not found, and must not pass for rebuilt.
  if (summary.extent && stale < summary.extent->members.size()) {
    const MemberExtent& given = summary.extent->members[stale];
    if (blocks < given.blocks || parity < given.parity) {
      return Error(OXL_E_MEDIA_ERROR, "session " + Num(session) + " gave member " + Num(stale) +
                                          " " + Num(given.blocks) + " data blocks and " +
                                          Num(given.parity) + " parity records; only " +
                                          Num(blocks) + " and " + Num(parity) +
                                          " could be rebuilt");
    }
  }
  // The part ends as it ends on the others: ended, failed or continued.
  if (summary.end != PartEnd::kOpen) {
    const RecordType type = summary.end == PartEnd::kContinued ? kContinuation : kSessionEnd;
    info.failed = summary.end == PartEnd::kFailed;
    info.extent = summary.extent.get();
    if (Status s = out.AppendControl(type, session, summary.volume, summary.streamCount, info);
        !s.ok()) {
      return s;
    }
  }
  return Status();
}

}  // namespace

std::unique_ptr<RaidLayout> NewParityLayout(const RaidConfig& config, size_t parityUnits) {
  return std::make_unique<ParityLayout>(config, parityUnits);
}

}  // namespace tapeengine
