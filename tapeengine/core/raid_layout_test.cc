// RAID layouts on their own: the factory's choice, block placement for several member counts
// and stripe sizes, what a failed member costs, read lists, rebuild answers and capacity.
#include "tapeengine/core/raid_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tapeengine/core/engine_testing.h"

namespace tapeengine {
namespace {

// The number 7 turns up in the expected error texts below. Device numbers in `members` start at 1,
// while layouts and masks count members from 0, so the two can't be mixed up unnoticed.
RaidConfig Config(uint8_t level, size_t members, uint16_t stripeKiB = 64) {
  RaidConfig c;
  c.number = 7;
  c.level = level;
  c.stripeSize = stripeKiB;
  for (size_t m = 0; m < members; ++m) c.members.push_back(static_cast<uint16_t>(m + 1));
  return c;
}

std::unique_ptr<RaidLayout> Make(uint8_t level, size_t members, uint16_t stripeKiB = 64) {
  std::unique_ptr<RaidLayout> layout;
  Status s = MakeRaidLayout(Config(level, members, stripeKiB), &layout);
  // An ASSERT can't be used in a function that returns a value, so a failure is recorded here and
  // the caller still gets the pointer, possibly null.
  EXPECT_TRUE(s.ok()) << s.ToString();
  return layout;
}

TEST(RaidLayoutTest, FactoryKnowsLevelsZeroOneFiveAndSix) {
  for (uint8_t level : {0, 1, 5, 6}) {
    auto layout = Make(level, 4);
    ASSERT_NE(layout, nullptr) << "level " << int{level};
    EXPECT_EQ(layout->level(), level);
    EXPECT_EQ(layout->memberCount(), 4u);
    EXPECT_EQ(layout->Parity() != nullptr, level >= 5) << "level " << int{level};
  }
  // Three members would be enough for level 5, so these refusals come from the level alone. 255 is
  // the largest value the field can hold.
  for (uint8_t level : {2, 3, 4, 7, 255}) {
    std::unique_ptr<RaidLayout> layout;
    Status s = MakeRaidLayout(Config(level, 3), &layout);
    EXPECT_EQ(s.code(), OXL_E_INVALID_ARGUMENT) << "level " << int{level};
    EXPECT_NE(s.context().find("RAID device 7 has level " + std::to_string(level)),
              std::string::npos)
        << s.context();
    // MakeRaidLayout assigns its output only when it succeeds, so the pointer must still be null.
    EXPECT_EQ(layout, nullptr) << "level " << int{level};
  }
}

TEST(RaidLayoutTest, ParityLevelsRefuseTooFewMembers) {
  // Each parity level is tried one member below its minimum and exactly at it, which pins the
  // boundary on both sides.
  const struct {
    uint8_t level;
    size_t members;
    const char* message;  // empty: taken
  } cases[] = {
      {5, 2, "RAID 5 needs at least 3 members, RAID device 7 has 2"},
      {5, 3, ""},
      {6, 3, "RAID 6 needs at least 4 members, RAID device 7 has 3"},
      {6, 4, ""},
  };
  for (const auto& c : cases) {
    std::unique_ptr<RaidLayout> layout;
    Status s = MakeRaidLayout(Config(c.level, c.members), &layout);
    if (*c.message == 0) {
      EXPECT_TRUE(s.ok()) << s.ToString();
      continue;
    }
    EXPECT_EQ(s.code(), OXL_E_INVALID_ARGUMENT);
    // The whole text is compared, so a change of wording in MakeRaidLayout has to be made here as
    // well.
    EXPECT_EQ(s.context(), c.message);
    EXPECT_EQ(layout, nullptr);
  }
}

// Parity rotates over the members row by row; data units follow their row's parity.
TEST(RaidLayoutTest, ParityGeometryRotatesUnits) {
  struct Row {
    uint64_t row;
    std::vector<size_t> members;  // parity units', then data units'
  };
  struct Case {
    const char* name;
    uint8_t level;
    size_t members;
    uint16_t stripeKiB;
    uint32_t stripeBlocks;
    std::vector<Row> rows;
  };
  // Row 1 of the RAID 5 case: parity on (1 + 0) % 3 = 1, data on (1 + 1 + 0) % 3 = 2 and (1 + 1 +
  // 1) % 3 = 0. Row 7 of the RAID 6 case: P on 7 % 4 = 3, Q on 8 % 4 = 0, data on 9 % 4 = 1 and 10
  // % 4 = 2.
  const Case cases[] = {
      {"RAID 5 of 3",
       5,
       3,
       64,
       1,
       {{0, {0, 1, 2}}, {1, {1, 2, 0}}, {2, {2, 0, 1}}, {3, {0, 1, 2}}}},
      {"RAID 6 of 4, 4 blocks a unit",
       6,
       4,
       256,
       4,
       {{0, {0, 1, 2, 3}}, {1, {1, 2, 3, 0}}, {7, {3, 0, 1, 2}}}},
  };
  for (const Case& c : cases) {
    auto layout = Make(c.level, c.members, c.stripeKiB);
    const ParityGeometry& g = *layout->Parity();
    EXPECT_EQ(g.stripeBlocks, c.stripeBlocks) << c.name;
    for (const Row& r : c.rows) {
      std::vector<size_t> got;
      // Parity units are collected first, then data units, to match the order of the expected
      // lists. Since each list names every member once, a match also shows that no two units of a
      // row share a member.
      for (size_t u = 0; u < g.parityUnits; ++u) got.push_back(g.ParityMember(r.row, u));
      for (size_t u = 0; u < g.dataUnits(); ++u) got.push_back(g.DataMember(r.row, u));
      EXPECT_EQ(got, r.members) << c.name << ", row " << r.row;
    }
    // The member is settled only when the block is appended, so there is no member to expect here,
    // just the flag that says so. Stream 3 and block 17 are arbitrary.
    const Placement p = layout->Place(3, 17);
    EXPECT_TRUE(p.byRow && !p.inStep) << c.name;
  }
}

// The member each of a stream's first blocks goes to.
TEST(RaidLayoutTest, StripePlacesRunsOfStripeBlocksMemberAfterMember) {
  struct Case {
    const char* name;
    size_t members;
    // Eight bits are enough for these rows, but a case above 255 KiB needs a wider field.
    uint8_t stripeKiB;
    uint16_t stream;
    std::vector<size_t> want;  // member of blocks 0, 1, 2, ...
  };
  // All rows follow (stream + block / stripeBlocks) % members. With 3 members, 128 KiB and stream
  // 4, blocks 0 and 1 go to 4 % 3 = 1, blocks 2 and 3 to 5 % 3 = 2, blocks 4 and 5 to 6 % 3 = 0.
  // With 255 KiB a unit is 3 whole blocks, the rest is dropped.
  const Case cases[] = {
      {"2 members, 64 KiB, stream 0", 2, 64, 0, {0, 1, 0, 1, 0}},
      {"2 members, 64 KiB, stream 1 starts on member 1", 2, 64, 1, {1, 0, 1, 0}},
      {"3 members, 128 KiB: two blocks each", 3, 128, 0, {0, 0, 1, 1, 2, 2, 0, 0}},
      {"3 members, 128 KiB, stream 4", 3, 128, 4, {1, 1, 2, 2, 0, 0, 1}},
      {"4 members, 255 KiB: whole blocks only", 4, 255, 0, {0, 0, 0, 1, 1, 1, 2, 2, 2, 3}},
      {"2 members, 32 KiB: at least one block", 2, 32, 0, {0, 1, 0, 1}},
      {"1 member", 1, 64, 3, {0, 0, 0}},
      {"19 members, stream 18 wraps", 19, 64, 18, {18, 0, 1, 2}},
  };
  for (const Case& c : cases) {
    auto layout = Make(0, c.members, c.stripeKiB);
    for (uint32_t b = 0; b < c.want.size(); ++b) {
      const Placement p = layout->Place(c.stream, b);
      // Comparing the whole mask, not just testing one bit, also proves that no second member gets
      // the block.
      EXPECT_EQ(p.members, uint64_t{1} << c.want[b]) << c.name << ", block " << b;
      EXPECT_FALSE(p.inStep) << c.name;
    }
  }
}

TEST(RaidLayoutTest, MirrorPlacesEveryBlockOnEveryMemberInStep) {
  const struct {
    size_t members;
    uint64_t all;
  } cases[] = {{1, 0x1}, {2, 0x3}, {3, 0x7}, {19, 0x7FFFF}};
  // Each mask is (1 << members) - 1. Stream and block vary below because neither may influence
  // where a mirror writes.
  for (const auto& c : cases) {
    auto layout = Make(1, c.members);
    for (uint16_t stream : {0, 1, 5}) {
      for (uint32_t block : {0u, 1u, 1000u}) {
        const Placement p = layout->Place(stream, block);
        EXPECT_EQ(p.members, c.all) << c.members << " members";
        EXPECT_TRUE(p.inStep) << c.members << " members";
      }
    }
  }
}

TEST(RaidLayoutTest, FailedMembersAndCopies) {
  struct Case {
    const char* name;
    uint8_t level;
    size_t members;
    uint64_t failed;
    bool tolerated;
  };
  // Bit m of `failed` is member m: 0x5 fails members 0 and 2, 0x9 members 0 and 3, 0x15 members 0,
  // 2 and 4. A stripe bears no loss, a mirror all but one, and parity as many as it has parity
  // units.
  const Case cases[] = {
      {"stripe, none failed", 0, 3, 0, true},   {"stripe, one failed", 0, 3, 0x2, false},
      {"stripe, all failed", 0, 2, 0x3, false}, {"mirror, none failed", 1, 2, 0, true},
      {"mirror, one failed", 1, 2, 0x1, true},  {"mirror, two of three failed", 1, 3, 0x5, true},
      {"RAID 5, one failed", 5, 3, 0x4, true},  {"RAID 5, two failed", 5, 5, 0x9, false},
      {"RAID 6, two failed", 6, 4, 0x6, true},  {"RAID 6, three failed", 6, 6, 0x15, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Make(c.level, c.members)->Tolerates(c.failed), c.tolerated) << c.name;
  }
  // A stripe keeps no copy; a mirror's copies are on every other member.
  auto stripe = Make(0, 3);
  auto mirror = Make(1, 3);
  for (size_t m = 0; m < 3; ++m) {
    EXPECT_EQ(stripe->CopiesOf(m), 0u) << "member " << m;
    // For member 1 of three this is 0x7 & ~0x2 = 0x5, members 0 and 2. A member is not listed as a
    // copy of itself, since it is the one that failed.
    EXPECT_EQ(mirror->CopiesOf(m), 0x7u & ~(uint64_t{1} << m)) << "member " << m;
  }
  // A mirror of one has no other member, so the mask is empty.
  EXPECT_EQ(Make(1, 1)->CopiesOf(0), 0u);
}

// A session part whose stream `stream` holds the given block numbers.
SessionPart Part(uint32_t stream, std::vector<uint32_t> blocks) {
  SessionPart p;
  // Streams below `stream` exist but are empty, which lets a test tell an empty stream from one
  // past the end.
  p.streams.resize(stream + 1);
  for (uint32_t b : blocks) {
    // Only the block index matters to the lists checked here; the other values are filler.
    p.streams[stream].push_back(BlockLocation{uint64_t{b} * 1000, b, 10, 10, 0, 0});
    ++p.blocks;
  }
  return p;
}

// Reduces each entry to block index and member, as pairs that gtest can compare and print.
std::vector<std::pair<uint32_t, uint16_t>> Listed(const std::vector<MemberBlock>& list) {
  std::vector<std::pair<uint32_t, uint16_t>> out;
  for (const MemberBlock& b : list) out.emplace_back(b.loc.blockIndex, b.member);
  return out;
}

TEST(RaidLayoutTest, ReadListsComeFromEveryPartOrFromTheLead) {
  using List = std::vector<std::pair<uint32_t, uint16_t>>;
  auto stripe = Make(0, 3);
  EXPECT_TRUE(stripe->NeedsEveryPart());
  // Seven blocks dealt in turn over three members. No part is complete by itself, so the list is
  // right only if all three are merged and sorted by block.
  std::vector<SessionPart> parts = {Part(1, {0, 3, 6}), Part(1, {1, 4}), Part(1, {2, 5})};
  std::vector<MemberBlock> list;
  stripe->ListStream(parts, 0, 1, &list);
  EXPECT_EQ(Listed(list), (List{{0, 0}, {1, 1}, {2, 2}, {3, 0}, {4, 1}, {5, 2}, {6, 0}}));
  // ListStream appends, so without clearing, the entries of the previous call would still be
  // there.
  list.clear();
  stripe->ListStream(parts, 0, 0, &list);  // a stream with no blocks on any member
  EXPECT_TRUE(list.empty());
  list.clear();
  // Part made two stream lists here, 0 and 1, so index 9 lies past the end of each part and must
  // give nothing instead of being read.
  stripe->ListStream(parts, 0, 9, &list);  // a stream the parts never heard of
  EXPECT_TRUE(list.empty());

  auto mirror = Make(1, 3);
  EXPECT_FALSE(mirror->NeedsEveryPart());
  // Member 1 missed a block: the lead (member 2) lists them all, on itself.
  parts = {SessionPart(), Part(0, {0, 1}), Part(0, {0, 1, 2})};
  list.clear();
  mirror->ListStream(parts, 2, 0, &list);
  EXPECT_EQ(Listed(list), (List{{0, 2}, {1, 2}, {2, 2}}));
  list.clear();
  mirror->ListStream(parts, 2, 3, &list);
  EXPECT_TRUE(list.empty());
}

TEST(RaidLayoutTest, MirrorChoosesWhatToRebuild) {
  struct Case {
    const char* name;
    // Values left out at the end of a row take the defaults of MemberState, so `lacking` is false
    // unless a row spells it out. The order of fields in that struct therefore matters to this
    // table.
    std::vector<MemberState> members;  // working, loaded, records, logBytes
    int32_t code;
    // Read only for rows that expect OXL_OK; the zeros in the other rows mean nothing.
    size_t inStep, stale;
  };
  // In "second behind" member 0 has 5 records against 3, so it is the model and member 1 is stale.
  // With 2, 9 and 1 records, member 1 is the model and, of the two behind it, the lower index is
  // rebuilt first.
  const Case cases[] = {
      {"in step", {{true, true, 5, 500}, {true, true, 5, 500}}, OXL_E_NOTHING_TO_REBUILD, 0, 0},
      {"second behind", {{true, true, 5, 500}, {true, true, 3, 300}}, OXL_OK, 0, 1},
      {"first behind", {{true, true, 3, 300}, {true, true, 5, 500}}, OXL_OK, 1, 0},
      {"same records, other length", {{true, true, 5, 500}, {true, true, 5, 400}}, OXL_OK, 0, 1},
      {"second failed", {{true, true, 5, 500}, {false, true, 0, 0}}, OXL_OK, 0, 1},
      {"second empty", {{true, true, 5, 500}, {true, false, 0, 0}}, OXL_OK, 0, 1},
      {"first of three stale ones",
       {{true, true, 2, 200}, {true, true, 9, 900}, {true, true, 1, 100}},
       OXL_OK,
       1,
       0},
      // Each missed blocks while it was failed (a gap each, the same count): the one that
      // lacks nothing of what it was given is the model, whatever the lengths say.
      {"in step by length, but one lacks blocks",
       {{true, true, 5, 500, 0, 0, true}, {true, true, 5, 500, 0, 0, false}},
       OXL_OK,
       1,
       0},
      {"both lack blocks: the longest is the model",
       {{true, true, 5, 500, 0, 0, true}, {true, true, 6, 600, 0, 0, true}},
       OXL_OK,
       1,
       0},
      {"none working with a tape",
       {{false, true, 5, 500}, {true, false, 0, 0}},
       OXL_E_DRIVE_FAILED,
       0,
       0},
  };
  // The row with three members goes through this two-member layout as well, so the choice has to
  // rest on the states passed in, not on memberCount().
  auto layout = Make(1, 2);
  ASSERT_TRUE(layout->CanRebuild().ok());
  for (const Case& c : cases) {
    // No row has a member 99, so a field that ChooseRebuild forgot to set shows up as a mismatch.
    RebuildChoice choice{99, 99};
    Status s = layout->ChooseRebuild(c.members, &choice);
    EXPECT_EQ(s.code(), c.code) << c.name << ": " << s.ToString();
    if (c.code != OXL_OK) continue;
    EXPECT_EQ(choice.inStep, c.inStep) << c.name;
    EXPECT_EQ(choice.stale, c.stale) << c.name;
  }
}

TEST(RaidLayoutTest, ParityChoosesWhatToRebuild) {
  struct Case {
    const char* name;
    std::vector<MemberState> members;  // working, loaded, records, logBytes, sessions, last
    int32_t code;
    size_t inStep, stale;
  };
  // Blocks and parity are spread over the members, so record counts and log lengths differ even in
  // step and can't show who is behind. Session count, last session and the lacking flag do: in
  // "missed the last session" member 0 stands at 1 against 2 and is stale. In the row where member
  // 0 has the most records, its lacking flag still rules it out as the model.
  const Case cases[] = {
      {"in step: logs differ, sessions agree",
       {{true, true, 9, 900, 2, 2}, {true, true, 7, 700, 2, 2}, {true, true, 8, 800, 2, 2}},
       OXL_E_NOTHING_TO_REBUILD,
       0,
       0},
      {"a blank replacement",
       {{true, true, 9, 900, 2, 2}, {true, true, 0, 0, 0, 0}, {true, true, 8, 800, 2, 2}},
       OXL_OK,
       0,
       1},
      {"missed the last session",
       {{true, true, 5, 500, 1, 1}, {true, true, 9, 900, 2, 2}, {true, true, 8, 800, 2, 2}},
       OXL_OK,
       1,
       0},
      // Failed for a while during a session and back: its sessions agree, its blocks do not.
      {"missed blocks while it was failed",
       {{true, true, 9, 900, 2, 2}, {true, true, 7, 700, 2, 2, true}, {true, true, 8, 800, 2, 2}},
       OXL_OK,
       0,
       1},
      {"the one with most sessions lacks blocks",
       {{true, true, 9, 900, 3, 3, true}, {true, true, 8, 800, 3, 3}, {true, true, 8, 800, 3, 3}},
       OXL_OK,
       1,
       0},
      {"a failed member",
       {{true, true, 9, 900, 2, 2}, {true, true, 8, 800, 2, 2}, {false, true, 0, 0, 0, 0}},
       OXL_OK,
       0,
       2},
      {"none working with a tape",
       {{false, true, 9, 900, 2, 2}, {true, false, 0, 0, 0, 0}, {false, false, 0, 0, 0, 0}},
       OXL_E_DRIVE_FAILED,
       0,
       0},
  };
  // RAID 5 at its minimum size; each row below gives a state for all three members.
  auto layout = Make(5, 3);
  ASSERT_TRUE(layout->CanRebuild().ok());
  for (const Case& c : cases) {
    RebuildChoice choice{99, 99};
    Status s = layout->ChooseRebuild(c.members, &choice);
    EXPECT_EQ(s.code(), c.code) << c.name << ": " << s.ToString();
    if (c.code != OXL_OK) continue;
    EXPECT_EQ(choice.inStep, c.inStep) << c.name;
    EXPECT_EQ(choice.stale, c.stale) << c.name;
  }
}

TEST(RaidLayoutTest, StripeRefusesEveryRebuild) {
  auto layout = Make(0, 2);
  // Member 1 is clearly behind, a state in which a mirror would choose it for rebuilding. The
  // stripe must refuse all the same.
  const std::vector<MemberState> members = {{true, true, 5, 500}, {true, true, 3, 300}};
  RebuildChoice choice{0, 1};
  // Declared before `out`, so it is destroyed after it and outlives the cartridge created under
  // its path.
  testing::TempDir dir;
  std::unique_ptr<Cartridge> out;
  // RebuildMember takes the target by reference, so a real cartridge has to exist even though the
  // call is expected to be refused.
  ASSERT_TRUE(Cartridge::Create(dir.path() + "/out.cart", CartridgeLabel{}, &out).ok());
  RebuildProgress progress;
  const Status answers[] = {layout->CanRebuild(), layout->ChooseRebuild(members, &choice),
                            layout->RebuildMember({}, choice, *out, &progress)};
  for (const Status& s : answers) {
    EXPECT_EQ(s.code(), OXL_E_NO_REDUNDANCY);
    // All three calls must give the same answer, so a caller gets one explanation whichever it
    // tries first.
    EXPECT_EQ(s.context(), "RAID device 7 is striped and keeps no copy to rebuild from");
  }
}

TEST(RaidLayoutTest, TapeSetCapacity) {
  EXPECT_EQ(Make(0, 3)->TapeSetCapacity(1000), 3000u);
  EXPECT_EQ(Make(0, 1)->TapeSetCapacity(1000), 1000u);
  // UINT64_MAX / 2 + 1 is 2^63, and twice that is 2^64, which would wrap to 0. The result is held
  // at the maximum instead.
  EXPECT_EQ(Make(0, 2)->TapeSetCapacity(UINT64_MAX / 2 + 1), UINT64_MAX);  // no wrap
  // Mirror members repeat one another, so three of them hold no more data than one.
  EXPECT_EQ(Make(1, 3)->TapeSetCapacity(1000), 1000u);
  // Parity: N - 1 (RAID 5) or N - 2 (RAID 6) members' worth of data.
  EXPECT_EQ(Make(5, 3)->TapeSetCapacity(1000), 2000u);
  // Six members less two for parity leave four: 4 * 600 = 2400.
  EXPECT_EQ(Make(6, 6)->TapeSetCapacity(600), 2400u);
  // Four data members times nearly 2^63 exceeds 64 bits, so the parity layout has to stop at the
  // maximum too.
  EXPECT_EQ(Make(5, 5)->TapeSetCapacity(UINT64_MAX / 2), UINT64_MAX);
}

}  // namespace
}  // namespace tapeengine
