// Row maps of a parity device's session and the rebuilding of blocks from their row position.
#include "tapeengine/core/parity_read.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "tapeengine/core/checksum.h"
#include "tapeengine/core/parity_codec.h"

namespace tapeengine {
namespace {

// Turns one session's parity records into row positions and uses them to rebuild or verify blocks.
// The constructor sorts the records by position; LoadNextLocked then takes one position at a time
// and appends to positions_, slots_ and byBlock_, either on demand from Rebuild or in one go from
// LoadAll. Rebuild copies its position out under dataMu_ and reads the tapes after letting go of
// both locks. Where both are held, loadMu_ is taken before dataMu_. AddUnmapped changes the same
// tables without a lock, so it needs the maps read and no other thread at work.
std::string Num(uint64_t n) { return std::to_string(n); }

}  // namespace

// Each buffer holds kMaxPayload bytes, so one set serves positions of different lengths. units_
// repeats the addresses as the plain pointer array that the codec takes.
RowBuffers::RowBuffers(size_t units) {
  for (size_t u = 0; u < units; ++u) {
    buffers_.push_back(std::make_unique<ParityBuffer>(kMaxPayload));
    units_.push_back(buffers_.back()->data());
  }
}

ParityRead::ParityRead(const ParityGeometry& g, std::vector<Cartridge*> tapes,
                       const std::vector<SessionPart>* parts, uint16_t session)
    : g_(g), tapes_(std::move(tapes)), parts_(parts), session_(session) {
  for (size_t m = 0; m < tapes_.size() && m < parts_->size(); ++m) {
    if (tapes_[m] == nullptr) continue;
    const auto& parity = (*parts_)[m].parity;
    for (size_t i = 0; i < parity.size(); ++i) {
      // The flags of a parity record give its unit, 0 for P and 1 for Q. Larger values are dropped
      // here because LoadNextLocked uses the unit as an index into arrays of two.
      if (parity[i].flags >= g_.parityUnits) continue;
      records_.push_back(
          {parity[i].blockIndex, static_cast<uint16_t>(m), static_cast<uint32_t>(i)});
    }
  }
  // Brings the records of one position next to each other, which LoadNextLocked relies on to take
  // them as one run.
  std::sort(records_.begin(), records_.end(), [](const MapRecord& a, const MapRecord& b) {
    return a.number != b.number ? a.number < b.number : a.member < b.member;
  });
  loading_.resize(g_.dataUnits());
}

std::unique_ptr<ParityRead> ParityRead::Open(const ParityGeometry& geometry,
                                             std::vector<Cartridge*> tapes,
                                             const std::vector<SessionPart>* parts,
                                             uint16_t session) {
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<ParityRead>(new ParityRead(geometry, std::move(tapes), parts, session));
}

Status ParityRead::Load(const ParityGeometry& geometry, std::vector<Cartridge*> tapes,
                        const std::vector<SessionPart>* parts, uint16_t session,
                        std::unique_ptr<ParityRead>* out) {
  *out = Open(geometry, std::move(tapes), parts, session);
  (*out)->LoadAll(0);
  // An unreadable map does not fail the load; a position left without any map shows only in
  // incomplete().
  return Status();
}

// Consumes the run of records that share one number, takes the map from the first that can be read
// and notes where each parity unit is kept. It returns true even when the position had to be given
// up, so that callers go on to the next. nextRecord_ only moves forward: a record passed over is
// not tried again.
bool ParityRead::LoadNextLocked(uint64_t lost) {
  if (nextRecord_ >= records_.size()) return false;
  const size_t k = g_.dataUnits();
  Position p;
  p.number = records_[nextRecord_].number;
  for (; nextRecord_ < records_.size() && records_[nextRecord_].number == p.number; ++nextRecord_) {
    const MapRecord& r = records_[nextRecord_];
    // The bound comes first because shifting a 64-bit mask by 64 or more is undefined.
    if (r.member < 64 && (lost >> r.member & 1)) continue;
    const BlockLocation& loc = (*parts_)[r.member].parity[r.index];
    const size_t unit = loc.flags;
    // A parity record kept on a data member (its own member had failed) stands in until the
    // record on its own member is found.
    const bool own = g_.ParityMember(p.number / g_.stripeBlocks, unit) == r.member;
    if (p.parityMember[unit] >= 0 && !own) continue;
    const bool mapped = p.parityMember[0] >= 0 || p.parityMember[1] >= 0;
    // One map serves the whole position, so once a unit is noted the others add only their
    // location. If P's map cannot be read but Q's can, parityMember[0] stays -1 and P is not used
    // for this position.
    if (!mapped && !tapes_[r.member]->ReadRowMap(loc, loading_.data(), k).ok()) continue;
    p.parity[unit] = loc;
    p.parityMember[unit] = r.member;
    p.length = loc.rawLength;
  }
  // A position whose every map was damaged names nothing: a listing from the maps may miss
  // the blocks it had.
  if (p.parityMember[0] < 0 && p.parityMember[1] < 0) {
    incomplete_.store(true, std::memory_order_relaxed);
    return true;
  }
  // Taken only after the tape reads, so threads looking up positions already loaded do not wait
  // for a tape.
  std::lock_guard lock(dataMu_);
  // An index, not a pointer, because slots_ moves as it grows. With 4 data units the third
  // position starts at slot 8.
  p.firstSlot = slots_.size();
  slots_.insert(slots_.end(), loading_.begin(), loading_.end());
  for (const RowSlot& s : loading_) {
    // The size before push_back is the index this position is about to get.
    if (s.used) byBlock_[Key(s.stream, s.blockIndex)] = positions_.size();
  }
  positions_.push_back(p);
  return true;
}

void ParityRead::LoadAll(uint64_t lost) {
  std::lock_guard lock(loadMu_);
  while (LoadNextLocked(lost)) {
  }
}

void ParityRead::ListLostAfter(uint64_t lost, uint32_t stream, int64_t after,
                               std::vector<MemberBlock>* out) {
  LoadAll(lost);
  const size_t k = g_.dataUnits();
  // Entries the caller already had in the list stay in front and in their order; only the part
  // appended here is sorted.
  const size_t first = out->size();
  std::lock_guard lock(dataMu_);
  for (const Position& p : positions_) {
    const RowSlot* s = &slots_[p.firstSlot];
    for (size_t j = 0; j < k; ++j) {
      // The block number is widened to a signed 64-bit value so that block 0 counts as above
      // kFromTheStart, which is -1.
      if (!s[j].used || s[j].stream != stream || int64_t{s[j].blockIndex} <= after ||
          s[j].member >= 64 || !(lost >> s[j].member & 1)) {
        continue;
      }
      out->push_back({{0, s[j].blockIndex, s[j].storedLength, s[j].rawLength, s[j].payloadChecksum,
                       s[j].flags},
                      s[j].member});
    }
  }
  std::sort(out->begin() + static_cast<std::ptrdiff_t>(first), out->end(),
            [](const MemberBlock& a, const MemberBlock& b) {
              return a.loc.blockIndex < b.loc.blockIndex;
            });
}

// Walks the rows from 0 with one cursor per member log. A mapped row moves the cursors past the
// blocks it names, and an unmapped row takes the next blocks from each log. The result depends on
// every earlier row having moved the cursors rightly.
void ParityRead::AddUnmapped() {
  const size_t k = g_.dataUnits();
  const uint32_t s = g_.stripeBlocks;
  // Each member's data blocks of the session in log order.
  std::vector<std::vector<std::pair<uint16_t, BlockLocation>>> logs(tapes_.size());
  for (size_t m = 0; m < tapes_.size() && m < parts_->size(); ++m) {
    if (tapes_[m] == nullptr) continue;
    const auto& streams = (*parts_)[m].streams;
    for (size_t st = 0; st < streams.size(); ++st) {
      for (const BlockLocation& b : streams[st]) logs[m].push_back({static_cast<uint16_t>(st), b});
    }
    // Tape offset gives the order of writing across streams, which block numbers cannot, as they
    // count within one stream.
    std::sort(logs[m].begin(), logs[m].end(),
              [](const auto& a, const auto& b) { return a.second.offset < b.second.offset; });
  }
  std::vector<size_t> cursor(tapes_.size(), 0);
  std::map<uint32_t, size_t> known;
  for (size_t i = 0; i < positions_.size(); ++i) known[positions_[i].number] = i;
  const uint32_t last = known.empty() ? 0 : known.rbegin()->first;
  // New positions wait here until the walk ends: known holds indices into positions_, which must
  // not shift meanwhile.
  std::vector<Position> added;
  std::vector<RowSlot> addedSlots;
  for (uint64_t row = 0;; ++row) {
    bool mapped = false;
    for (uint32_t i = 0; i < s; ++i) {
      // With 4 stripe blocks, row 2 is made of positions 8 to 11. One known position among them is
      // enough to treat the row as mapped.
      auto it = known.find(static_cast<uint32_t>(row * s + i));
      if (it == known.end()) continue;
      mapped = true;
      const RowSlot* slot = slots(positions_[it->second]);
      for (size_t j = 0; j < k; ++j) {
        const size_t m = slot[j].member;
        if (!slot[j].used || m >= logs.size()) continue;
        const BlockLocation* at = tapes_[m] ? Find(m, slot[j].stream, slot[j].blockIndex) : nullptr;
        if (at == nullptr) continue;
        // Finds the first log entry beyond the named block: if that block is entry 5, the cursor
        // becomes at least 6. The maximum below keeps a cursor from going back when a row names an
        // earlier block later.
        auto past = std::upper_bound(
            logs[m].begin(), logs[m].end(), at->offset,
            [](uint64_t offset, const auto& b) { return offset < b.second.offset; });
        cursor[m] = std::max(cursor[m], static_cast<size_t>(past - logs[m].begin()));
      }
    }
    if (mapped) continue;
    // A row no record maps: unit j of it is the next stripeBlocks blocks of its member.
    bool any = false;
    for (uint32_t i = 0; i < s; ++i) {
      Position p;
      p.number = static_cast<uint32_t>(row * s + i);
      p.firstSlot = addedSlots.size();
      addedSlots.resize(addedSlots.size() + k);
      added.push_back(p);
    }
    const size_t first = added.size() - s;
    for (size_t j = 0; j < k; ++j) {
      const size_t m = g_.DataMember(row, j);
      if (tapes_[m] == nullptr) {
        for (uint32_t i = 0; i < s; ++i) added[first + i].unknownUnits |= uint64_t{1} << j;
      }
      // Successive log entries go down the row, not across it: with 4 stripe blocks and the cursor
      // at 10, entries 10 to 13 become unit j of four successive positions. A log that runs out
      // leaves the remaining slots as they were created.
      for (uint32_t i = 0; i < s && tapes_[m] && cursor[m] < logs[m].size(); ++i) {
        const auto& [stream, b] = logs[m][cursor[m]++];
        addedSlots[added[first + i].firstSlot + j] = {static_cast<uint16_t>(m),
                                                      stream,
                                                      b.blockIndex,
                                                      b.storedLength,
                                                      b.rawLength,
                                                      0,
                                                      b.flags,
                                                      1,
                                                      {}};
        // No parity record tells the length here, so it is the longest padded block: stored
        // lengths 100 and 65 round up to 128 and 96, which gives 128.
        added[first + i].length = std::max<uint32_t>(
            added[first + i].length, static_cast<uint32_t>(ParityLength(b.storedLength)));
        any = true;
      }
    }
    // A row that took no block is removed again. It ends the walk only from the highest known
    // position on: with 4 stripe blocks and last at 9, an empty row 1 (from 4) is skipped, while
    // an empty row 3 (from 12) stops it.
    if (!any) {
      added.resize(first);
      addedSlots.resize(addedSlots.size() - size_t{s} * k);
      if (row * s >= last) break;
    }
  }
  // Positions that hold no block (a partial last row) are left out.
  for (const Position& p : added) {
    if (p.length == 0) continue;
    Position q = p;
    // Until now firstSlot counted within addedSlots; the copy gets its place in slots_.
    q.firstSlot = slots_.size();
    slots_.insert(slots_.end(), addedSlots.begin() + static_cast<std::ptrdiff_t>(p.firstSlot),
                  addedSlots.begin() + static_cast<std::ptrdiff_t>(p.firstSlot + k));
    positions_.push_back(q);
  }
  std::sort(positions_.begin(), positions_.end(),
            [](const Position& a, const Position& b) { return a.number < b.number; });
  // Sorting changed the indices that byBlock_ holds, so it is built afresh. The slots need not
  // move, as each position carries its firstSlot along.
  byBlock_.clear();
  for (size_t i = 0; i < positions_.size(); ++i) {
    const RowSlot* sl = slots(positions_[i]);
    for (size_t j = 0; j < k; ++j) {
      if (sl[j].used) byBlock_[Key(sl[j].stream, sl[j].blockIndex)] = i;
    }
  }
}

// A binary search, so each stream's list must be in block order. The result points into the
// caller's session parts; null means that this member's index does not have the block.
const BlockLocation* ParityRead::Find(size_t member, uint16_t stream, uint32_t block) const {
  if (member >= parts_->size()) return nullptr;
  const auto& streams = (*parts_)[member].streams;
  if (stream >= streams.size()) return nullptr;
  const auto& list = streams[stream];
  auto it =
      std::lower_bound(list.begin(), list.end(), block,
                       [](const BlockLocation& b, uint32_t index) { return b.blockIndex < index; });
  return it != list.end() && it->blockIndex == block ? &*it : nullptr;
}

ParityRead::UnitRead ParityRead::ReadDataUnit(const Position& p, const RowSlot& s, uint64_t lost,
                                              uint8_t* unit, Status* failure) const {
  const size_t len = p.length;
  if (!s.used) {
    std::memset(unit, 0, len);
    return UnitRead::kRead;
  }
  const size_t m = s.member;
  const BlockLocation* at = m < tapes_.size() && tapes_[m] != nullptr && !(lost >> m & 1)
                                ? Find(m, s.stream, s.blockIndex)
                                : nullptr;
  // Covers a member outside the set, without a tape or named in lost, as well as a block its index
  // does not have.
  if (at == nullptr) return UnitRead::kNotThere;
  // Must come before the padding below, where len - storedLength would wrap around.
  if (s.storedLength > len) return UnitRead::kTooLong;
  if (Status st = tapes_[m]->ReadBlock(*at, session_, s.stream, unit); !st.ok()) {
    *failure = std::move(st);
    return UnitRead::kReadFailed;
  }
  // Parity counts a shorter block as extended with zeros: 100 stored bytes in a position of 128
  // need 28 zero bytes, not what the buffer held before.
  std::memset(unit + s.storedLength, 0, len - s.storedLength);
  return UnitRead::kRead;
}

// A unit that cannot be read is not an error by itself; it becomes a bit in gone, and the call
// fails only if recovery is impossible or a recovered block has the wrong checksum. With 4 data
// units, losing data 1 and P gives 0x12.
Status ParityRead::ReadPosition(const Position& p, const RowSlot* s, uint64_t lost,
                                RowBuffers* buffers, uint64_t* missing) const {
  const size_t k = g_.dataUnits();
  const size_t len = p.length;
  uint64_t gone = 0;
  for (size_t j = 0; j < k; ++j) {
    Status failure;
    if (ReadDataUnit(p, s[j], lost, buffers->unit(j), &failure) != UnitRead::kRead) {
      gone |= uint64_t{1} << j;
    }
  }
  for (size_t u = 0; u < g_.parityUnits; ++u) {
    const int m = p.parityMember[u];
    if (m < 0 || tapes_[static_cast<size_t>(m)] == nullptr || lost >> m & 1 ||
        !tapes_[static_cast<size_t>(m)]
             ->ReadParity(p.parity[u], session_, buffers->unit(k + u))
             .ok()) {
      gone |= uint64_t{1} << (k + u);
    }
  }
  *missing = gone;
  if (!RecoverData(k, g_.parityUnits, len, buffers->units(), gone)) {
    return Error(OXL_E_MEDIA_ERROR, "row position " + Num(p.number) + " of session " +
                                        Num(session_) + " lost more than its parity covers");
  }
  for (size_t j = 0; j < k; ++j) {
    if (!(gone >> j & 1)) continue;
    // Recovery yields bytes even from parity that does not belong to the data, so each rebuilt
    // block is held against the checksum from its slot. Only the stored length counts, without the
    // padding.
    if (BlockChecksum(buffers->unit(j), s[j].storedLength) != s[j].payloadChecksum) {
      return Error(OXL_E_MEDIA_ERROR, "stream " + Num(s[j].stream) + " block " +
                                          Num(s[j].blockIndex) + " of session " + Num(session_) +
                                          " does not come back from its parity");
    }
  }
  return Status();
}

Status ParityRead::Verify(const Position& p, RowBuffers* buffers, std::string* problem) const {
  const size_t k = g_.dataUnits();
  const RowSlot* s = slots(p);
  const size_t len = p.length;
  problem->clear();
  for (size_t j = 0; j < k; ++j) {
    Status failure;
    // Nothing is passed as lost, so every member with a tape is tried.
    const UnitRead read = ReadDataUnit(p, s[j], 0, buffers->unit(j), &failure);
    if (read == UnitRead::kRead) continue;
    *problem = "stream " + Num(s[j].stream) + " block " + Num(s[j].blockIndex) +
               " cannot be read: " +
               (read == UnitRead::kNotThere  ? "not on member " + Num(s[j].member)
                : read == UnitRead::kTooLong ? std::string("longer than its parity")
                                             : failure.context());
    // Parity cannot be computed without all the data, so the first unreadable unit ends the check
    // of this position. The status stays good: the finding is in *problem.
    return Status();
  }
  EncodeParity(k, len, buffers->units(), buffers->unit(k),
               g_.parityUnits > 1 ? buffers->unit(k + 1) : nullptr);
  for (size_t u = 0; u < g_.parityUnits; ++u) {
    const int m = p.parityMember[u];
    if (m < 0) continue;  // that unit's record is on no member read
    const char name = u == 0 ? 'P' : 'Q';
    // Stored parity goes behind the computed one so that both can be compared: with 4 data and 2
    // parity units, P and Q are computed into units 4 and 5 and read into 6 and 7.
    uint8_t* stored = buffers->unit(k + g_.parityUnits + u);
    Status st = tapes_[static_cast<size_t>(m)]->ReadParity(p.parity[u], session_, stored);
    if (!st.ok()) {
      *problem += std::string(problem->empty() ? "" : "; ") + name + " on member " + Num(m) +
                  " cannot be read: " + st.context();
    } else if (std::memcmp(stored, buffers->unit(k + u), len) != 0) {
      *problem += std::string(problem->empty() ? "" : "; ") + name + " on member " + Num(m) +
                  " does not match its data blocks";
    }
  }
  return Status();
}

bool ParityRead::CopyPosition(uint16_t stream, uint32_t block, Position* p,
                              std::vector<RowSlot>* slots, size_t* unit) const {
  // The position and slots are copied under the lock because another thread loading maps may make
  // both vectors reallocate.
  std::lock_guard lock(dataMu_);
  auto it = byBlock_.find(Key(stream, block));
  if (it == byBlock_.end()) return false;
  *p = positions_[it->second];
  const RowSlot* s = &slots_[p->firstSlot];
  slots->assign(s, s + g_.dataUnits());
  // The search below needs no bound: byBlock_ led to this position, so one of its used slots names
  // the block.
  size_t j = 0;
  while (s[j].stream != stream || s[j].blockIndex != block || !s[j].used) ++j;
  *unit = j;
  return true;
}

Status ParityRead::Rebuild(uint16_t stream, uint32_t blockIndex, uint64_t lost,
                           const uint8_t** stored, RowSlot* slot) {
  // Buffers of this thread, kept for its next rebuilt block.
  thread_local std::unique_ptr<RowBuffers> buffers;
  // The buffers are shared by every ParityRead this thread uses. They grow for a wider set and do
  // not shrink: after one of 6 members, a set of 4 uses the same 6.
  thread_local size_t units = 0;
  thread_local std::vector<RowSlot> s;
  Position p;
  size_t j = 0;
  if (!CopyPosition(stream, blockIndex, &p, &s, &j)) {
    // The maps as far as the block's position; the reader that came first may have read it.
    std::lock_guard load(loadMu_);
    while (!CopyPosition(stream, blockIndex, &p, &s, &j)) {
      if (!LoadNextLocked(lost)) {
        // Reached when the records have run out and still no map names the block.
        return Error(OXL_E_MEDIA_ERROR, "no parity of session " + Num(session_) +
                                            " covers stream " + Num(stream) + " block " +
                                            Num(blockIndex));
      }
    }
  }
  if (units < g_.members) {
    buffers = std::make_unique<RowBuffers>(g_.members);
    units = g_.members;
  }
  uint64_t missing = 0;
  // The block's own member counts as lost for this read, so its copy is rebuilt even when that
  // tape can be read. With nothing else lost and the block on member 3, the mask is 0x8.
  if (Status st =
          ReadPosition(p, s.data(), lost | uint64_t{1} << s[j].member, buffers.get(), &missing);
      !st.ok()) {
    return st;
  }
  *stored = buffers->unit(j);
  *slot = s[j];
  return Status();
}

}  // namespace tapeengine
