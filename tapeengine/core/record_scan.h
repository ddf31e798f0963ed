// Resynchronising on a cartridge log after damage: the next offset where a whole record starts
// (a valid header, inside the file, whose payload passes its checksum), as a drive skips a bad
// block. Shared by the cartridge's load and the checker so that both see the same stretches.
// Failure: only a read of the file that fails; finding nothing is not an error.
#pragma once

#include <cstdint>

#include "tapeengine/core/cartridge_format.h"
#include "tapeengine/core/status.h"
#include "tapeengine/core/storage.h"

namespace tapeengine {

struct FoundRecord {
  bool found = false;
  uint64_t offset = 0;  // of the record's header
  RecordHeader header{};
};

// Reads the header of the record at `offset` of a log of `size` bytes into *h. *bad names what
// makes it no record whose header and payload fit there ("partial record header", "bad record
// header", "record runs past the end"), else is null. The payload is not read.
Status ReadRecordHeader(const StorageFile& file, uint64_t offset, uint64_t size, RecordHeader* h,
                        const char** bad);

// Looks in [from, size) of `file` for the first record that is whole, belongs to session
// `minSession` or a later one (a log holds its sessions in order, so an older number is the
// inside of a payload that happens to look like a record), and is followed by the end of the
// file (or a partial header) or by another valid header. Reads in large windows; allocates its
// buffers per call.
Status FindNextRecord(const StorageFile& file, uint64_t from, uint64_t size, uint16_t minSession,
                      FoundRecord* out);

// The newest checkpoint in the label's page of `file` that is whole, of the label whose id is
// `labelId`, and whose log end lies within `size` bytes; false when there is none (a slot that
// cannot be read counts as none).
bool FindCheckpoint(const StorageFile& file, int32_t labelId, uint64_t size, LogCheckpoint* best);

}  // namespace tapeengine
