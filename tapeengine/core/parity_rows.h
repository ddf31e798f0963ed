// The open stripe row of a parity device's write session: which member the next data block
// goes to, the blocks the row holds, and, when it fills or a session end, continuation or tape
// change closes it, its parity records on the parity members.
// Ownership: one per parity device, made with it; every buffer is allocated then (the row's
// slots, the parity payloads and a zero unit), so the write path allocates nothing. The row
// keeps a pin on the pool buffer of each block it holds until its parity is written.
// Thread safety: none of its own. The device's in-step lock (RaidDevice::mirrorMu) serialises
// every call, which also keeps each member's log in row order.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tapeengine/core/block_pool.h"
#include "tapeengine/core/cartridge.h"
#include "tapeengine/core/raid_layout.h"
#include "tapeengine/core/status.h"

namespace tapeengine {

// A buffer of `bytes` aligned for the parity library; freed when destroyed.
class ParityBuffer {
 public:
  explicit ParityBuffer(size_t bytes);
  ~ParityBuffer();
  ParityBuffer(const ParityBuffer&) = delete;
  ParityBuffer& operator=(const ParityBuffer&) = delete;
  uint8_t* data() const { return data_; }

 private:
  uint8_t* data_;
};

class ParityRows {
 public:
  ParityRows(const ParityGeometry& geometry, BlockPool* pool);
  ~ParityRows();
  ParityRows(const ParityRows&) = delete;
  ParityRows& operator=(const ParityRows&) = delete;

  // A session part begins on a tape set (a new session, or one going on on the next tapes):
  // rows count from 0 again. A row left open is dropped.
  void Begin(uint16_t session, uint16_t volume);
  // The member that the next data block goes to.
  size_t NextMember() const;
  // The block in pool buffer `index`, whose record `header` was appended to NextMember() (or
  // was not, that member having failed), joins the row; when the row is full its parity is
  // written. `tapes` by member; those in `unhealthy` are passed over.
  Status Add(uint32_t index, const RecordHeader& header,
             std::span<const std::shared_ptr<Cartridge>> tapes, uint64_t unhealthy);
  // Writes the parity of the open row over what it holds, if it holds anything.
  Status Close(std::span<const std::shared_ptr<Cartridge>> tapes, uint64_t unhealthy);
  // Lets go of the open row without parity.
  void Drop();
  // Parity records the rows of this session part gave member `m`, whether it took them or not.
  uint32_t ParityGiven(size_t m) const { return m < parityGiven_.size() ? parityGiven_[m] : 0; }

 private:
  const ParityGeometry g_;
  BlockPool* const pool_;
  const size_t slots_;           // data blocks of a row: dataUnits * stripeBlocks
  std::vector<uint32_t> index_;  // pool buffer of each slot (unit * stripeBlocks + position)
  std::vector<RecordHeader> headers_;
  size_t filled_ = 0;  // slots taken, in order
  uint64_t row_ = 0;   // of the session part
  uint16_t session_ = 0;
  uint16_t volume_ = 0;
  std::vector<uint32_t> parityGiven_;  // by member, since Begin
  // The parity records' payloads: a ring, each queued on a member's cartridge until written;
  // a payload is used again once its record is written (waited for when it is not).
  struct Payload {
    std::unique_ptr<ParityBuffer> buffer;
    // That it was queued on last; held, since a rebuild may put another cartridge in its
    // drive's slot while the record is queued.
    std::shared_ptr<Cartridge> tape;
    uint64_t end = 0;  // of its record there
  };
  // Enough for the parity records that the members' queues and their writes under way hold
  // (2 * Cartridge::kQueuedRecords records a member, up to half of them parity on RAID 6 of
  // 4), so that a payload is seldom waited for under the rows' lock.
  static constexpr size_t kPayloads = 64;
  uint8_t* NextPayload();  // a payload free for a record
  void Queued(std::shared_ptr<Cartridge> tape, uint64_t end);

  ParityBuffer zeros_;  // an empty slot's unit
  std::vector<Payload> payloads_;
  size_t next_ = 0;  // of payloads_
};

}  // namespace tapeengine
