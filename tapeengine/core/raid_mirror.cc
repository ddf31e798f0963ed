// Level 1: every block goes to every working member, in one order, so each member's cartridge
// is a whole copy of the tape set; a stale member is rebuilt by copying one in step.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "tapeengine/core/raid_layout.h"

namespace tapeengine {
namespace {

class MirrorLayout final : public RaidLayout {
 public:
  explicit MirrorLayout(const RaidConfig& config)
      : RaidLayout(config.number, config.members.size()),
        all_(memberCount() >= 64 ? ~uint64_t{0} : (uint64_t{1} << memberCount()) - 1) {}

  uint8_t level() const override { return 1; }

  // In step: a member's log is a copy of the others' only when they took blocks in one order.
  Placement Place(uint16_t, uint32_t) const override { return {all_, true}; }

  // A mirror goes on with any one member.
  bool Tolerates(uint64_t) const override { return true; }
  uint64_t CopiesOf(size_t member) const override {
    return member < 64 ? all_ & ~(uint64_t{1} << member) : all_;
  }
  bool NeedsEveryPart() const override { return false; }

  // The lead has every block the session got; a member that missed some only stands in.
  void ListStream(std::span<const SessionPart> parts, size_t lead, uint32_t stream,
                  std::vector<MemberBlock>* out) const override {
    if (lead >= parts.size() || stream >= parts[lead].streams.size()) return;
    for (const BlockLocation& b : parts[lead].streams[stream]) {
      out->push_back({b, static_cast<uint16_t>(lead)});
    }
  }

  Status CanRebuild() const override { return Status(); }

  // The working member with the most records among those that lack nothing is in step (any
  // working one when each lacks something); the first other member that is failed, empty,
  // lacks records or holds a log of another length is stale.
  Status ChooseRebuild(std::span<const MemberState> members, RebuildChoice* choice) const override {
    const MemberState* good = nullptr;
    for (const MemberState& m : members) {
      if (!m.working || !m.loaded) continue;
      if (good == nullptr || (good->lacking && !m.lacking) ||
          (good->lacking == m.lacking && m.records > good->records)) {
        good = &m;
      }
    }
    if (good == nullptr) {
      return Error(OXL_E_DRIVE_FAILED,
                   "RAID device " + std::to_string(raid()) + " has no working member with a tape");
    }
    for (size_t i = 0; i < members.size(); ++i) {
      const MemberState& m = members[i];
      if (&m == good) continue;
      if (!m.working || !m.loaded || m.lacking || m.records != good->records ||
          m.logBytes != good->logBytes) {
        choice->inStep = static_cast<size_t>(good - members.data());
        choice->stale = i;
        return Status();
      }
    }
    return Error(OXL_E_NOTHING_TO_REBUILD,
                 "every member of RAID device " + std::to_string(raid()) + " is in step");
  }

  Status RebuildMember(std::span<Cartridge* const> tapes, const RebuildChoice& choice,
                       Cartridge& out, RebuildProgress* progress) const override;

  uint64_t TapeSetCapacity(uint64_t memberCapacity) const override { return memberCapacity; }

 private:
  const uint64_t all_;  // every member
};

// The model's records one by one, in its log's order, each read and checked first: a block
// that does not read there is taken from another member's copy (the stale member's own old
// copy last), and the blocks its session ends vouch for that the model lacks are taken from
// the others after its own. A block that no member gives back whole stays out: its readers
// answer its loss.
Status MirrorLayout::RebuildMember(std::span<Cartridge* const> tapes, const RebuildChoice& choice,
                                   Cartridge& out, RebuildProgress* progress) const {
  const Cartridge& model = *tapes[choice.inStep];
  progress->total.store(model.LogBytes(), std::memory_order_relaxed);
  std::vector<uint8_t> buf(kMaxStoredSize);
  for (const PartSummary& summary : model.Parts()) {
    const uint16_t session = summary.session;
    SessionPart part;
    if (!model.FindPart(session, &part)) continue;
    // Where else each block may be: the other members' parts of this session, the stale
    // member's own last.
    std::vector<std::pair<const Cartridge*, SessionPart>> others;
    auto addOther = [&](size_t m) {
      SessionPart p;
      if (m == choice.inStep || tapes[m] == nullptr || !tapes[m]->FindPart(session, &p)) return;
      if (p.volume != part.volume ||
          (p.sessionId != 0 && part.sessionId != 0 && p.sessionId != part.sessionId)) {
        return;
      }
      others.emplace_back(tapes[m], std::move(p));
    };
    for (size_t m = 0; m < tapes.size(); ++m) {
      if (m != choice.stale) addOther(m);
    }
    addOther(choice.stale);

    ControlInfo info;
    info.sessionId = part.sessionId;
    info.member = static_cast<uint16_t>(choice.stale);
    if (Status s =
            out.AppendControl(kSessionStart, session, part.volume, summary.streamCount, info);
        !s.ok()) {
      return s;
    }
    uint64_t copied = 0;  // blocks written for the member
    // Appends block `index` of `stream` from the first copy that reads back whole.
    auto copy = [&](uint16_t stream, uint32_t index, const BlockLocation* first) -> Status {
      auto find = [&](const SessionPart& p) -> const BlockLocation* {
        if (stream >= p.streams.size()) return nullptr;
        const auto& list = p.streams[stream];
        auto it =
            std::lower_bound(list.begin(), list.end(), index,
                             [](const BlockLocation& b, uint32_t i) { return b.blockIndex < i; });
        return it != list.end() && it->blockIndex == index ? &*it : nullptr;
      };
      std::vector<std::pair<const Cartridge*, const BlockLocation*>> copies;
      if (first != nullptr) copies.emplace_back(&model, first);
      for (const auto& [cart, p] : others) {
        if (const BlockLocation* at = find(p)) copies.emplace_back(cart, at);
      }
      for (const auto& [cart, at] : copies) {
        if (!cart->ReadBlock(*at, session, stream, buf.data()).ok()) continue;
        RecordHeader h{};
        h.session = session;
        h.stream = stream;
        h.volume = part.volume;
        h.blockIndex = index;
        h.storedLength = at->storedLength;
        h.rawLength = at->rawLength;
        h.flags = at->flags;
        h.payloadChecksum = at->payloadChecksum;
        progress->done.fetch_add(sizeof h + h.storedLength, std::memory_order_relaxed);
        ++copied;
        return out.AppendBlock(h, buf.data(), std::numeric_limits<uint64_t>::max());
      }
      return Status();
    };
    std::vector<std::pair<uint16_t, const BlockLocation*>> log;
    for (size_t st = 0; st < part.streams.size(); ++st) {
      for (const BlockLocation& b : part.streams[st]) log.emplace_back(st, &b);
    }
    std::sort(log.begin(), log.end(),
              [](const auto& a, const auto& b) { return a.second->offset < b.second->offset; });
    for (const auto& [stream, at] : log) {
      if (Status s = copy(stream, at->blockIndex, at); !s.ok()) return s;
    }
    // The blocks the model lacks: those its session end vouches for, else those the others hold.
    auto held = [&](uint16_t stream, uint32_t index) {
      if (stream >= part.streams.size()) return false;
      const auto& list = part.streams[stream];
      return std::binary_search(list.begin(), list.end(), BlockLocation{0, index, 0, 0, 0, 0},
                                [](const BlockLocation& a, const BlockLocation& b) {
                                  return a.blockIndex < b.blockIndex;
                                });
    };
    if (part.extent) {
      for (size_t st = 0; st < part.extent->streams.size(); ++st) {
        const StreamExtent& e = part.extent->streams[st];
        for (uint64_t b = e.first; b < uint64_t{e.first} + e.count; ++b) {
          const auto stream = static_cast<uint16_t>(st);
          const auto index = static_cast<uint32_t>(b);
          if (held(stream, index)) continue;
          if (Status s = copy(stream, index, nullptr); !s.ok()) return s;
        }
      }
    } else {
      for (const auto& [cart, p] : others) {
        for (size_t st = 0; st < p.streams.size(); ++st) {
          for (const BlockLocation& b : p.streams[st]) {
            const auto stream = static_cast<uint16_t>(st);
            if (held(stream, b.blockIndex)) continue;
            if (Status s = copy(stream, b.blockIndex, nullptr); !s.ok()) return s;
            // Taken once: later members find it held.
            if (part.streams.size() <= st) part.streams.resize(st + 1);
            auto& list = part.streams[st];
            list.insert(std::upper_bound(list.begin(), list.end(), b,
                                         [](const BlockLocation& a, const BlockLocation& x) {
                                           return a.blockIndex < x.blockIndex;
                                         }),
                        b);
          }
        }
      }
    }
    // Every block the session gave the member, or the rebuild failed (a block that no copy
    // gives back whole must not pass for rebuilt).
    if (part.extent && choice.stale < part.extent->members.size() &&
        copied < part.extent->members[choice.stale].blocks) {
      return Error(OXL_E_MEDIA_ERROR,
                   "session " + std::to_string(session) + " gave the member " +
                       std::to_string(part.extent->members[choice.stale].blocks) +
                       " blocks; only " + std::to_string(copied) + " came back whole");
    }
    // The part ends as it ends on the model: ended, failed or continued.
    if (part.end != PartEnd::kOpen) {
      info.failed = part.end == PartEnd::kFailed;
      info.extent = part.extent.get();
      const RecordType type = part.end == PartEnd::kContinued ? kContinuation : kSessionEnd;
      if (Status s = out.AppendControl(type, session, part.volume, part.streamCount, info);
          !s.ok()) {
        return s;
      }
    }
  }
  return Status();
}

}  // namespace

std::unique_ptr<RaidLayout> NewMirrorLayout(const RaidConfig& config) {
  return std::make_unique<MirrorLayout>(config);
}

}  // namespace tapeengine
