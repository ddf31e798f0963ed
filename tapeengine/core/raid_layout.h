// RAID layouts: what a RAID level decides about a tape set (where a block goes, where a read
// falls back to, what a read list is made of, whether a member can be rebuilt, capacity).
// A layout is made once per RAID device from its configuration and never changes; every method
// is const and safe from many threads. Members are named by their index in the device's member
// list; sets of members are bit masks (bit m: member m), so a RAID device has at most 64, and
// one block can involve several members (a mirror's copies, the members of a parity row).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tapeengine/core/cartridge.h"
#include "tapeengine/core/engine_config.h"
#include "tapeengine/core/status.h"

namespace tapeengine {

// Where one data block of a stream goes.
struct Placement {
  uint64_t members = 0;  // the block is appended to each of these members
  // The members' logs must hold their records in one order: appends of the device are
  // serialised from reservation to append (the device's mirror lock).
  bool inStep = false;
  // The member is the one of the next data unit of the device's open stripe row (ParityRows),
  // decided when the block is appended, under the in-step lock, so that each member's log
  // holds its blocks in row order; `members` is empty. Room is reserved on every member.
  bool byRow = false;
};

// Where a parity device keeps what in each stripe row: `dataUnits` units of `stripeBlocks`
// blocks each, filled one after another with blocks of any stream in the order they come, and
// `parityUnits` (P, then Q) over them; the units rotate over the members from row to row.
struct ParityGeometry {
  size_t members = 0;
  size_t parityUnits = 0;  // 1 or 2
  uint32_t stripeBlocks = 1;
  size_t dataUnits() const { return members - parityUnits; }
  size_t ParityMember(uint64_t row, size_t unit) const {
    return static_cast<size_t>((row + unit) % members);
  }
  size_t DataMember(uint64_t row, size_t unit) const {
    return static_cast<size_t>((row + parityUnits + unit) % members);
  }
};

// One entry of a stream's read list: a block and the member whose cartridge holds it.
struct MemberBlock {
  BlockLocation loc;
  uint16_t member;
};

// What the engine knows of a member when it chooses what to rebuild.
struct MemberState {
  bool working = false;  // the drive has not failed
  bool loaded = false;   // it holds a cartridge
  uint64_t records = 0;  // of that cartridge
  uint64_t logBytes = 0;
  uint64_t sessions = 0;  // session parts on that cartridge
  uint16_t lastSession = 0;
  // Its cartridge lacks records that the session ends of the tape set say it was given (see
  // MembersLacking).
  bool lacking = false;
};

// How far a rebuild got: bytes of the sources gone over, of all there are to go over.
struct RebuildProgress {
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};
};

// The members (bit m) whose cartridges lack records that the tape set's session ends say they
// were given, block by block: a part that is not there or is of another session id, one left
// open where another member's part ended, fewer data blocks or parity records than its end
// record gave the member (it failed for a while), one with a damaged stretch. `parts[m]` is
// member m's cartridge's parts; members not in `loaded` hold no cartridge.
uint64_t MembersLacking(std::span<const std::vector<PartSummary>> parts, uint64_t loaded);

// The member to rebuild (`stale`) and the one in step that names the tape set's content.
struct RebuildChoice {
  size_t inStep = 0;
  size_t stale = 0;
};

class RaidLayout {
 public:
  virtual ~RaidLayout() = default;

  // The level the device reports (OXLRAIDInfo.level).
  virtual uint8_t level() const = 0;
  size_t memberCount() const { return members_; }

  // The members that block `block` (counted from 0, the stream header included) of `stream`
  // is written to. On the write path: no allocation, no lock. Needs at least one member (the
  // engine refuses a RAID device without).
  virtual Placement Place(uint16_t stream, uint32_t block) const = 0;

  // Whether the tape set still works, degraded, with the members of `failed` gone. Where it
  // does not, an operation that meets a failed member fails with OXL_E_DRIVE_FAILED naming it.
  // A tape set none of whose members works fails whatever this says.
  virtual bool Tolerates(uint64_t failed) const = 0;

  // Members that hold their own copy of a block whose member (`member`) failed or gave it back
  // damaged; any one of them will do. Empty when no member keeps a copy.
  virtual uint64_t CopiesOf(size_t member) const = 0;

  // Reading a session: whether every working member's part of it is needed for its read
  // lists (a member without the session then fails the read with OXL_E_NO_SUCH_SESSION), or
  // the part of one member (the lead) lists every block.
  virtual bool NeedsEveryPart() const = 0;
  // The read list of `stream`: its blocks on this tape set in block order, from `parts` (the
  // session on each member, empty for a member that was skipped) and `lead` (the index of the
  // part with the most blocks). Appends to `out`.
  virtual void ListStream(std::span<const SessionPart> parts, size_t lead, uint32_t stream,
                          std::vector<MemberBlock>* out) const = 0;

  // Rebuilding a member from the others. CanRebuild is OK when the layout keeps what a
  // member can be rebuilt from, else OXL_E_NO_REDUNDANCY. ChooseRebuild picks a member in step
  // and one that is not (OXL_E_NOTHING_TO_REBUILD when all are in step, OXL_E_DRIVE_FAILED
  // when no working member holds a cartridge). RebuildMember writes into `out` (a new
  // cartridge with the tape set's label and an empty log) every record member `stale` should
  // hold, from the others, block by block, each session part ending as it ends there (ended,
  // failed, continued); `tapes` holds every member's cartridge, null for one failed or empty,
  // tapes[stale] the member's old copy, which is only read. The caller checked that
  // tapes[inStep] is there; it syncs `out` and puts it in place of the old copy.
  virtual Status CanRebuild() const = 0;
  virtual Status ChooseRebuild(std::span<const MemberState> members,
                               RebuildChoice* choice) const = 0;
  virtual Status RebuildMember(std::span<Cartridge* const> tapes, const RebuildChoice& choice,
                               Cartridge& out, RebuildProgress* progress) const = 0;

  // Bytes of data blocks the tape set holds when each member holds `memberCapacity`.
  virtual uint64_t TapeSetCapacity(uint64_t memberCapacity) const = 0;
  // The row geometry of a parity layout, null for the others.
  virtual const ParityGeometry* Parity() const { return nullptr; }

 protected:
  RaidLayout(uint16_t raid, size_t members) : raid_(raid), members_(members) {}
  uint16_t raid() const { return raid_; }

 private:
  const uint16_t raid_;  // device number, for messages
  const size_t members_;
};

// The layout of a RAID device's level: level 0 stripes, level 1 mirrors, levels 5 and 6 keep
// one or two parity units per row (at least 3 and 4 members). Any other level, and a parity
// level with too few members, is refused with OXL_E_INVALID_ARGUMENT.
Status MakeRaidLayout(const RaidConfig& config, std::unique_ptr<RaidLayout>* out);

// The layouts themselves, for MakeRaidLayout (raid_stripe.cc, raid_mirror.cc, raid_parity.cc).
std::unique_ptr<RaidLayout> NewStripeLayout(const RaidConfig& config);
std::unique_ptr<RaidLayout> NewMirrorLayout(const RaidConfig& config);
// `parityUnits` is 1 (level 5) or 2 (level 6); needs parityUnits + 2 members at least.
std::unique_ptr<RaidLayout> NewParityLayout(const RaidConfig& config, size_t parityUnits);
// Blocks of a stripe unit on a device with `stripeSize` KiB per unit: at least 1.
uint32_t StripeBlocks(uint16_t stripeSize);
// The read list of a layout that puts each block on one member: the blocks of `stream` that
// every part holds, in block order, appended to `out`.
void ListSpreadStream(std::span<const SessionPart> parts, uint32_t stream,
                      std::vector<MemberBlock>* out);

}  // namespace tapeengine
