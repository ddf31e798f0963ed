// The row check of a parity device: the cartridges of one tape set, read together (in member
// order), each row position's parity computed anew from its data blocks and compared with
// the parity records. The files are opened read only and never changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tapeengine/core/status.h"
#include "tapeengine/core/storage.h"

namespace tapeengine {

struct ParityRowsCheck {
  uint64_t positions = 0;  // row positions checked
  uint64_t parityRecords = 0;
  // One line per row position whose parity does not match or cannot be read, and per member
  // that could not be loaded (a torn one is checked alone first).
  std::vector<std::string> problems;
};

// `parityUnits`: 1 (RAID 5) or 2 (RAID 6); needs parityUnits + 2 files at least.
Status CheckParityRows(const std::vector<std::string>& paths, size_t parityUnits,
                       ParityRowsCheck* out, Storage& storage = PosixStorage());
std::string FormatParityRowsCheck(const ParityRowsCheck& check);

}  // namespace tapeengine
