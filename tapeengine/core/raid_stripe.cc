// Level 0: blocks are striped over the members, stripeBlocks blocks of a stream to one member
// before the next; every member is needed, none keeps a copy.
#include <algorithm>
#include <limits>
#include <string>

#include "tapeengine/core/raid_layout.h"

namespace tapeengine {
namespace {

class StripeLayout final : public RaidLayout {
 public:
  explicit StripeLayout(const RaidConfig& config)
      : RaidLayout(config.number, config.members.size()),
        stripeBlocks_(StripeBlocks(config.stripeSize)) {}

  uint8_t level() const override { return 0; }

  // Each stream starts on its own member (stream n on member n), so parallel streams spread
  // over the tape set from their first block on.
  Placement Place(uint16_t stream, uint32_t block) const override {
    const size_t m = (stream + block / stripeBlocks_) % memberCount();
    return {uint64_t{1} << m, false};
  }

  bool Tolerates(uint64_t failed) const override { return failed == 0; }
  uint64_t CopiesOf(size_t) const override { return 0; }
  bool NeedsEveryPart() const override { return true; }

  void ListStream(std::span<const SessionPart> parts, size_t, uint32_t stream,
                  std::vector<MemberBlock>* out) const override {
    ListSpreadStream(parts, stream, out);
  }

  Status CanRebuild() const override {
    return Error(OXL_E_NO_REDUNDANCY, "RAID device " + std::to_string(raid()) +
                                          " is striped and keeps no copy to rebuild from");
  }
  Status ChooseRebuild(std::span<const MemberState>, RebuildChoice*) const override {
    return CanRebuild();
  }
  Status RebuildMember(std::span<Cartridge* const>, const RebuildChoice&, Cartridge&,
                       RebuildProgress*) const override {
    return CanRebuild();
  }

  uint64_t TapeSetCapacity(uint64_t memberCapacity) const override {
    const uint64_t n = memberCount();
    if (memberCapacity > std::numeric_limits<uint64_t>::max() / n) {
      return std::numeric_limits<uint64_t>::max();
    }
    return memberCapacity * n;
  }

 private:
  const uint32_t stripeBlocks_;  // at least 1
};

}  // namespace

std::unique_ptr<RaidLayout> NewStripeLayout(const RaidConfig& config) {
  return std::make_unique<StripeLayout>(config);
}

}  // namespace tapeengine
