// The choice of a RAID device's layout from its level, made once when the device is built.
#include "tapeengine/core/raid_layout.h"

#include <algorithm>
#include <string>

namespace tapeengine {

uint32_t StripeBlocks(uint16_t stripeSize) {
  // The division drops a partial block and max lifts a unit smaller than one block to 1, so
  // callers can divide by the result.
  return std::max<uint32_t>(1, stripeSize * 1024u / OXL_BLOCK_SIZE);
}

void ListSpreadStream(std::span<const SessionPart> parts, uint32_t stream,
                      std::vector<MemberBlock>* out) {
  // Only entries from here on are sorted; whatever the caller already had in `out` keeps its
  // place.
  const size_t first = out->size();
  for (size_t m = 0; m < parts.size(); ++m) {
    // A member that was skipped has an empty part, and parts may hold different numbers of
    // streams.
    if (stream >= parts[m].streams.size()) continue;
    for (const BlockLocation& b : parts[m].streams[stream]) {
      out->push_back({b, static_cast<uint16_t>(m)});
    }
  }
  std::sort(out->begin() + static_cast<std::ptrdiff_t>(first), out->end(),
            [](const MemberBlock& a, const MemberBlock& b) {
              return a.loc.blockIndex < b.loc.blockIndex;
            });
}

// Works in two passes: the first gathers one reference per session number from all loaded members,
// the second measures each loaded member against every reference and stops at its first shortfall.
uint64_t MembersLacking(std::span<const std::vector<PartSummary>> parts, uint64_t loaded) {
  // Every session part any member holds, with what its end record (any member's) vouches for.
  struct Reference {
    uint16_t session;
    const PartSummary* vouched;  // a part whose end carries the extents, else null
    bool ended;                  // some member's part of it has an end record
  };
  std::vector<Reference> refs;
  for (size_t m = 0; m < parts.size(); ++m) {
    if (!(loaded >> m & 1)) continue;
    for (const PartSummary& p : parts[m]) {
      auto it = std::find_if(refs.begin(), refs.end(),
                             [&](const Reference& r) { return r.session == p.session; });
      if (it == refs.end()) it = refs.insert(refs.end(), {p.session, nullptr, false});
      // The first part with an extent is kept. The pointer goes into `parts`, not `refs`, so it
      // stays valid when `refs` grows.
      if (it->vouched == nullptr && p.extent) it->vouched = &p;
      it->ended = it->ended || p.end != PartEnd::kOpen;
    }
  }
  uint64_t lacking = 0;
  for (size_t m = 0; m < parts.size() && m < 64; ++m) {
    if (!(loaded >> m & 1)) continue;
    for (const Reference& r : refs) {
      const PartSummary* mine = nullptr;
      for (const PartSummary& p : parts[m]) {
        if (p.session == r.session) mine = &p;
      }
      // An open part counts as lacking only if another loaded member's part ended; when all are
      // open, none is behind the others.
      bool lacks = mine == nullptr || mine->damaged || (r.ended && mine->end == PartEnd::kOpen);
      if (!lacks && r.vouched != nullptr) {
        const SessionExtent& e = *r.vouched->extent;
        // A session id of 0 is not compared. The counts are per member: if the extent gives member
        // 2 ten blocks and its part has seven, bit 2 is set. More blocks than the extent names are
        // accepted.
        lacks = (mine->sessionId != 0 && mine->sessionId != r.vouched->sessionId) ||
                mine->volume != r.vouched->volume ||
                (m < e.members.size() &&
                 (mine->blocks < e.members[m].blocks || mine->parityRecords < e.members[m].parity));
      }
      if (lacks) {
        lacking |= uint64_t{1} << m;
        break;
      }
    }
  }
  return lacking;
}

Status MakeRaidLayout(const RaidConfig& config, std::unique_ptr<RaidLayout>* out) {
  switch (config.level) {
    case 0:
      *out = NewStripeLayout(config);
      return Status();
    case 1:
      *out = NewMirrorLayout(config);
      return Status();
    case 5:
    case 6: {
      const size_t parityUnits = config.level == 5 ? 1 : 2;
      // Demanding two data units per row gives 1 + 2 = 3 members for level 5 and 2 + 2 = 4 for
      // level 6. `out` is left untouched on refusal.
      if (config.members.size() < parityUnits + 2) {
        return Error(OXL_E_INVALID_ARGUMENT,
                     "RAID " + std::to_string(config.level) + " needs at least " +
                         std::to_string(parityUnits + 2) + " members, RAID device " +
                         std::to_string(config.number) + " has " +
                         std::to_string(config.members.size()));
      }
      *out = NewParityLayout(config, parityUnits);
      return Status();
    }
    default:
      return Error(OXL_E_INVALID_ARGUMENT, "RAID device " + std::to_string(config.number) +
                                               " has level " + std::to_string(config.level) +
                                               "; only levels 0, 1, 5 and 6 exist");
  }
}

}  // namespace tapeengine
