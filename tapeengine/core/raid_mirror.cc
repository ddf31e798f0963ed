// Level 1: every block goes to every working member, in one order, so each member's cartridge
// is a whole copy of the tape set; a stale member is rebuilt by copying one in step.
#include <string>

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

  // The working member with the most records is in step; the first other member that is
  // failed, empty, or holds a log of another length is stale.
  Status ChooseRebuild(std::span<const MemberState> members, RebuildChoice* choice) const override {
    const MemberState* good = nullptr;
    for (const MemberState& m : members) {
      if (!m.working || !m.loaded) continue;
      if (good == nullptr || m.records > good->records) good = &m;
    }
    if (good == nullptr) {
      return Error(OXL_E_DRIVE_FAILED,
                   "RAID device " + std::to_string(raid()) + " has no working member with a tape");
    }
    for (size_t i = 0; i < members.size(); ++i) {
      const MemberState& m = members[i];
      if (&m == good) continue;
      if (!m.working || !m.loaded || m.records != good->records || m.logBytes != good->logBytes) {
        choice->inStep = static_cast<size_t>(good - members.data());
        choice->stale = i;
        return Status();
      }
    }
    return Error(OXL_E_NOTHING_TO_REBUILD,
                 "every member of RAID device " + std::to_string(raid()) + " is in step");
  }

  Status RebuildMember(std::span<Cartridge* const> tapes,
                       const RebuildChoice& choice) const override {
    return tapes[choice.stale]->CopyFrom(*tapes[choice.inStep]);
  }

  uint64_t TapeSetCapacity(uint64_t memberCapacity) const override { return memberCapacity; }

 private:
  const uint64_t all_;  // every member
};

}  // namespace

std::unique_ptr<RaidLayout> NewMirrorLayout(const RaidConfig& config) {
  return std::make_unique<MirrorLayout>(config);
}

}  // namespace tapeengine
