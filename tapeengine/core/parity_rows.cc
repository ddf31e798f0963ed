// Stripe rows of a parity device's writes and their parity records.
#include "tapeengine/core/parity_rows.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tapeengine/core/checksum.h"
#include "tapeengine/core/parity_codec.h"

namespace tapeengine {

ParityBuffer::ParityBuffer(size_t bytes) {
  const size_t rounded = (bytes + 63) / 64 * 64;
  data_ = static_cast<uint8_t*>(std::aligned_alloc(64, rounded));
  if (data_ == nullptr) throw std::bad_alloc();
  std::memset(data_, 0, rounded);
}

ParityBuffer::~ParityBuffer() { std::free(data_); }

ParityRows::ParityRows(const ParityGeometry& geometry, BlockPool* pool)
    : g_(geometry),
      pool_(pool),
      slots_(geometry.dataUnits() * geometry.stripeBlocks),
      index_(slots_, BlockPool::kNone),
      headers_(slots_),
      zeros_(kMaxStoredSize),
      payloads_(kPayloads) {
  for (Payload& p : payloads_) p.buffer = std::make_unique<ParityBuffer>(kMaxPayload);
}

ParityRows::~ParityRows() {
  Drop();
  // The cartridges outlive the device: what is queued from the ring is written now.
  for (Payload& p : payloads_) {
    if (p.tape != nullptr && p.tape->Written() < p.end) (void)p.tape->Flush();
  }
}

uint8_t* ParityRows::NextPayload() {
  Payload& p = payloads_[next_];
  // A failed flush drops the queue: the payload is free then too.
  if (p.tape != nullptr && p.tape->Written() < p.end) (void)p.tape->Flush();
  p.tape = nullptr;
  return p.buffer->data();
}

void ParityRows::Queued(std::shared_ptr<Cartridge> tape, uint64_t end) {
  payloads_[next_].tape = std::move(tape);
  payloads_[next_].end = end;
  next_ = (next_ + 1) % payloads_.size();
}

void ParityRows::Begin(uint16_t session, uint16_t volume) {
  Drop();
  session_ = session;
  volume_ = volume;
  row_ = 0;
  parityGiven_.assign(g_.members, 0);
}

size_t ParityRows::NextMember() const { return g_.DataMember(row_, filled_ / g_.stripeBlocks); }

void ParityRows::Drop() {
  for (size_t i = 0; i < filled_; ++i) pool_->Unpin(index_[i]);
  filled_ = 0;
}

Status ParityRows::Add(uint32_t index, const RecordHeader& header,
                       std::span<const std::shared_ptr<Cartridge>> tapes, uint64_t unhealthy) {
  pool_->Pin(index);
  index_[filled_] = index;
  headers_[filled_] = header;
  if (++filled_ < slots_) return Status();
  return Close(tapes, unhealthy);
}

Status ParityRows::Close(std::span<const std::shared_ptr<Cartridge>> tapes, uint64_t unhealthy) {
  if (filled_ == 0) return Status();
  const size_t k = g_.dataUnits();
  const uint32_t s = g_.stripeBlocks;
  uint8_t* data[kMaxParityData];
  Status first;
  // Position i of the row: block i of each data unit. Units fill one after another, so slot
  // (j, i) is taken when j * s + i < filled_; the other slots count as zeros.
  for (uint32_t i = 0; i < s && i < filled_; ++i) {
    size_t len = 0;
    for (size_t j = 0; j < k; ++j) {
      const size_t slot = j * s + i;
      if (slot < filled_) len = std::max<size_t>(len, headers_[slot].storedLength);
    }
    len = ParityLength(len);
    RowSlot map[kMaxRowSlots] = {};
    for (size_t j = 0; j < k; ++j) {
      const size_t slot = j * s + i;
      if (slot >= filled_) {
        data[j] = zeros_.data();
        continue;
      }
      const RecordHeader& h = headers_[slot];
      data[j] = pool_->Data(index_[slot]);
      // The parity covers the stored payload padded with zeros: the bytes past it in the
      // buffer are not on the tape (its record is written from the first storedLength only).
      std::memset(data[j] + h.storedLength, 0, len - h.storedLength);
      map[j] = {static_cast<uint16_t>(g_.DataMember(row_, j)),
                h.stream,
                h.blockIndex,
                h.storedLength,
                h.rawLength,
                h.payloadChecksum,
                h.flags,
                1,
                {}};
    }
    uint8_t* payload[2] = {NextPayload(), nullptr};
    if (g_.parityUnits > 1) {
      Queued(nullptr, 0);
      payload[1] = NextPayload();
    }
    EncodeParity(k, len, data, payload[0], payload[1]);
    const size_t mapBytes = k * sizeof(RowSlot);
    const uint32_t mapCrc = Crc32c(0, map, mapBytes);
    for (size_t u = 0; u < g_.parityUnits; ++u) {
      std::memcpy(payload[u] + len, map, mapBytes);
      std::memcpy(payload[u] + len + mapBytes, &mapCrc, sizeof mapCrc);
    }
    std::shared_ptr<Cartridge> queuedOn[2];
    uint64_t ends[2] = {0, 0};
    auto append = [&](size_t u, size_t m) {
      RecordHeader h{};
      h.session = session_;
      h.volume = volume_;
      h.stream = static_cast<uint16_t>(u);
      h.blockIndex = static_cast<uint32_t>(row_ * s + i);
      h.rawLength = static_cast<uint32_t>(len);
      h.storedLength = static_cast<uint32_t>(len + mapBytes + sizeof mapCrc);
      h.payloadChecksum = BlockChecksum(payload[u], h.storedLength);
      Status st = tapes[m]->AppendParity(h, payload[u], &ends[u]);
      if (st.ok()) queuedOn[u] = tapes[m];
      if (first.ok() && !st.ok()) first = st;
    };
    bool written = false;
    for (size_t u = 0; u < g_.parityUnits; ++u) {
      const size_t m = g_.ParityMember(row_, u);
      if (m < parityGiven_.size()) ++parityGiven_[m];
      if (unhealthy >> m & 1 || !tapes[m]) continue;
      append(u, m);
      written = true;
    }
    // Every parity member of the row has failed: P goes to a working data member, so that the
    // row's map survives and a rebuild of the parity members finds the row.
    for (size_t j = 0; j < k && !written; ++j) {
      const size_t m = g_.DataMember(row_, j);
      if (unhealthy >> m & 1 || !tapes[m]) continue;
      append(0, m);
      written = true;
    }
    // The ring's entries of this position: P's one before, Q's (or P's alone) the last.
    if (g_.parityUnits > 1) {
      payloads_[(next_ + kPayloads - 1) % kPayloads].tape = queuedOn[0];
      payloads_[(next_ + kPayloads - 1) % kPayloads].end = ends[0];
      Queued(queuedOn[1], ends[1]);
    } else {
      Queued(queuedOn[0], ends[0]);
    }
  }
  Drop();
  ++row_;
  return first;
}

}  // namespace tapeengine
