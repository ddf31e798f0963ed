// Reading a parity device's session around lost members: the row maps of the session's parity
// records on the tape set, the blocks they name on members that are lost, and the rebuilding
// of any block of a row position from the rest of it. Used by a read session when a member is
// lost or a block comes back damaged (the healthy path never reads parity), and by the rebuild
// of a member.
// Thread safety: immutable after Load; Rebuild and ReadPosition are safe from many threads.
// The cartridges and the session parts must outlive it.
#pragma once

#include <cstdint>
#include <memory>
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
  };

  // Reads the row maps of `session` from the parity records in `parts` (the session on each
  // member; tapes[m] null for a member that cannot be read). A damaged map is passed over
  // when the other parity unit's map of the position is whole.
  static Status Load(const ParityGeometry& geometry, std::vector<Cartridge*> tapes,
                     const std::vector<SessionPart>* parts, uint16_t session,
                     std::unique_ptr<ParityRead>* out);

  // Appends the blocks of `stream` that the maps place on members in `lost`, as read-list
  // entries whose location has offset 0 (not on their member's tape).
  void ListLost(uint64_t lost, uint32_t stream, std::vector<MemberBlock>* out) const;
  // Rebuilds the stored payload of block `blockIndex` of `stream` into dest (room for
  // kMaxStoredSize bytes) from the rest of its row position, reading no member in `lost`;
  // *slot tells its lengths and flags. OXL_E_MEDIA_ERROR when no map names the block or more
  // of its position is lost than parity covers.
  Status Rebuild(uint16_t stream, uint32_t blockIndex, uint64_t lost, uint8_t* dest,
                 RowSlot* slot) const;
  // Reads every data unit of position `p` into buffers (units dataUnits + parityUnits),
  // recovering the ones on members in `lost` or that fail to read; *missing gets the units
  // (bit per unit, P at dataUnits) that were not read.
  Status ReadPosition(const Position& p, uint64_t lost, RowBuffers* buffers,
                      uint64_t* missing) const;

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

  const std::vector<Position>& positions() const { return positions_; }
  const RowSlot* slots(const Position& p) const { return &slots_[p.firstSlot]; }
  const ParityGeometry& geometry() const { return g_; }

 private:
  ParityRead(const ParityGeometry& g, std::vector<Cartridge*> tapes,
             const std::vector<SessionPart>* parts, uint16_t session)
      : g_(g), tapes_(std::move(tapes)), parts_(parts), session_(session) {}
  static uint64_t Key(uint32_t stream, uint32_t block) { return uint64_t{stream} << 32 | block; }
  const BlockLocation* Find(size_t member, uint16_t stream, uint32_t block) const;
  // Reads data unit j of position p into `unit`, zero-padded to the position's parity length
  // (an empty slot: all zeros), reading no member in `lost`. What kept it from being read; the
  // read's own error in *failure for kReadFailed.
  enum class UnitRead { kRead, kNotThere, kTooLong, kReadFailed };
  UnitRead ReadDataUnit(const Position& p, size_t j, uint64_t lost, uint8_t* unit,
                        Status* failure) const;

  const ParityGeometry g_;
  const std::vector<Cartridge*> tapes_;
  const std::vector<SessionPart>* const parts_;
  const uint16_t session_;
  std::vector<Position> positions_;  // by number
  std::vector<RowSlot> slots_;
  std::unordered_map<uint64_t, size_t> byBlock_;  // (stream, block) -> position
};

}  // namespace tapeengine
