// Reading a parity device's session around lost members: the row maps of the session's parity
// records on the tape set, the blocks they name on members that are lost, and the rebuilding
// of any block of a row position from the rest of it. Used by a read session when a member is
// lost or a block comes back damaged (the healthy path never reads parity), and by the rebuild
// and the check of a member.
// The maps are read in row order, all at once (Load) or as far as a rebuild or a listing needs
// them (Open): a read session that comes to its lost blocks in order then reads each member's
// tape once, its maps with its data.
// Thread safety: Rebuild and ListLostAfter are safe from many threads; the maps are read by
// one of them at a time. positions(), slots() and the methods that take a Position are for a
// ParityRead whose maps are all read (after Load or ListLostAfter), and then safe from many
// threads too. The cartridges and the session parts must outlive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "tapeengine/core/cartridge.h"
#include "tapeengine/core/parity_rows.h"
#include "tapeengine/core/raid_layout.h"

namespace tapeengine {

// Room for every unit of one row position (data, P, Q), for ReadPosition.
class RowBuffers {
 public:
  explicit RowBuffers(size_t units);
  uint8_t* const* units() { return units_.data(); }
  uint8_t* unit(size_t u) { return units_[u]; }

 private:
  std::vector<std::unique_ptr<ParityBuffer>> buffers_;
  std::vector<uint8_t*> units_;
};

class ParityRead {
 public:
  // One row position: its parity records and the data blocks they cover.
  struct Position {
    uint32_t number = 0;
    BlockLocation parity[2] = {};
    int parityMember[2] = {-1, -1};
    uint32_t length = 0;   // parity bytes
    size_t firstSlot = 0;  // its dataUnits slots in slots()
    // Data units whose content is not known: the position's map was on no member read and the
    // unit's member could not be read (AddUnmapped). Such a unit may hold a block or none.
    uint64_t unknownUnits = 0;
  };

  // Reads the row maps of `session` from the parity records in `parts` (the session on each
  // member; tapes[m] null for a member that cannot be read). A damaged map is passed over
  // when the other parity unit's map of the position is whole.
  static Status Load(const ParityGeometry& geometry, std::vector<Cartridge*> tapes,
                     const std::vector<SessionPart>* parts, uint16_t session,
                     std::unique_ptr<ParityRead>* out);
  // The same, reading no map yet: each is read when a rebuild or a listing first needs it.
  static std::unique_ptr<ParityRead> Open(const ParityGeometry& geometry,
                                          std::vector<Cartridge*> tapes,
                                          const std::vector<SessionPart>* parts, uint16_t session);

  static constexpr int64_t kFromTheStart = -1;
  // Reads the maps of the rest of the session and appends the blocks of `stream` numbered
  // above `after` that the maps place on members in `lost`, in block order, as read-list
  // entries whose location has offset 0 (not on their member's tape). Maps on members in
  // `lost` are not read.
  void ListLostAfter(uint64_t lost, uint32_t stream, int64_t after, std::vector<MemberBlock>* out);
  // Rebuilds the stored payload of block `blockIndex` of `stream` from the rest of its row
  // position, reading no member in `lost` (nor its maps); *stored points at it (in this
  // thread's buffers, until its next rebuild) and *slot tells its lengths and flags. Reads the
  // maps as far as the block's position. OXL_E_MEDIA_ERROR when no map names the block or
  // more of its position is lost than parity covers.
  Status Rebuild(uint16_t stream, uint32_t blockIndex, uint64_t lost, const uint8_t** stored,
                 RowSlot* slot);
  // Reads every data unit of position `p` into buffers (units dataUnits + parityUnits),
  // recovering the ones on members in `lost` or that fail to read; *missing gets the units
  // (bit per unit, P at dataUnits) that were not read.
  Status ReadPosition(const Position& p, uint64_t lost, RowBuffers* buffers,
                      uint64_t* missing) const {
    return ReadPosition(p, slots(p), lost, buffers, missing);
  }

  // Adds the positions of rows none of whose parity records is on a member read (the rebuild
  // of the member that kept them): every data block of such a row is on a member read. Each
  // member's log holds its data units in row order (appends of the device are serialised), a
  // row is full unless it is the last of the session part, and a member's place in its log is
  // set past the blocks that known positions name; so the rows are walked member by member.
  // Their slots carry no payload checksum (0) until the blocks are read.
  void AddUnmapped();

  // Computes the parity of position `p` anew from its data blocks (as they are on their
  // members, nothing recovered) and compares it with each parity record of it: *problem tells
  // what does not match or cannot be read, empty when all do. Needs dataUnits + 2 *
  // parityUnits units of buffers.
  Status Verify(const Position& p, RowBuffers* buffers, std::string* problem) const;

  // A row position was met none of whose maps could be read.
  bool incomplete() const { return incomplete_.load(std::memory_order_relaxed); }

  const std::vector<Position>& positions() const { return positions_; }
  const RowSlot* slots(const Position& p) const { return &slots_[p.firstSlot]; }
  const ParityGeometry& geometry() const { return g_; }

 private:
  ParityRead(const ParityGeometry& g, std::vector<Cartridge*> tapes,
             const std::vector<SessionPart>* parts, uint16_t session);
  static uint64_t Key(uint32_t stream, uint32_t block) { return uint64_t{stream} << 32 | block; }
  const BlockLocation* Find(size_t member, uint16_t stream, uint32_t block) const;
  // Reads the map of the next row position that has parity records (loadMu_ held), passing
  // over records on members in `lost`, and adds the position unless none of its maps could be
  // read. False when every position was read.
  bool LoadNextLocked(uint64_t lost);
  void LoadAll(uint64_t lost);
  // Copies the position that holds (stream, block) and its slots, and tells which unit of it
  // the block is; false when no map read yet names the block.
  bool CopyPosition(uint16_t stream, uint32_t block, Position* p, std::vector<RowSlot>* slots,
                    size_t* unit) const;
  Status ReadPosition(const Position& p, const RowSlot* s, uint64_t lost, RowBuffers* buffers,
                      uint64_t* missing) const;
  // Reads data unit `s` of position p into `unit`, zero-padded to the position's parity length
  // (an empty slot: all zeros), reading no member in `lost`. What kept it from being read; the
  // read's own error in *failure for kReadFailed.
  enum class UnitRead { kRead, kNotThere, kTooLong, kReadFailed };
  UnitRead ReadDataUnit(const Position& p, const RowSlot& s, uint64_t lost, uint8_t* unit,
                        Status* failure) const;

  // A parity record of the session on a member read: (*parts_)[member].parity[index].
  struct MapRecord {
    uint32_t number;
    uint16_t member;
    uint32_t index;
  };

  const ParityGeometry g_;
  const std::vector<Cartridge*> tapes_;
  const std::vector<SessionPart>* const parts_;
  const uint16_t session_;
  std::vector<MapRecord> records_;  // by position number, then member

  std::mutex loadMu_;  // one reader of maps at a time
  std::atomic<bool> incomplete_{false};
  size_t nextRecord_ = 0;         // guarded by loadMu_: the first of records_ not read
  std::vector<RowSlot> loading_;  // guarded by loadMu_: the map being read

  mutable std::mutex dataMu_;        // guards the three below while maps are read
  std::vector<Position> positions_;  // by number
  std::vector<RowSlot> slots_;
  std::unordered_map<uint64_t, size_t> byBlock_;  // (stream, block) -> position
};

}  // namespace tapeengine
