// The cartridge checker: reads a cartridge file without changing it and reports its label,
// sessions, streams and blocks, every record whose payload fails its checksum, every damaged
// stretch that the log goes on after (as the engine's load skips it) and a torn tail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tapeengine/core/cartridge_format.h"
#include "tapeengine/core/status.h"
#include "tapeengine/core/storage.h"

namespace tapeengine {

struct CheckedStream {
  uint16_t stream;
  uint64_t blocks;
  uint32_t firstBlock;
  uint32_t lastBlock;
};

struct CheckedSession {
  uint16_t session;
  uint16_t volume;
  std::string end;  // "ended", "failed", "continued on the next tape", "open"
  uint32_t streamCount;
  std::vector<CheckedStream> streams;
  uint64_t parityRecords = 0;  // of a parity device's rows
};

struct CheckedDamage {
  uint64_t offset;
  uint16_t session;
  uint16_t stream;  // of a parity record: its unit (0 P, 1 Q)
  uint32_t block;   // of a parity record: its row position
  bool parity = false;
};

// A damaged stretch of the log and the whole record the log goes on at after it, or the end of
// what the log's checkpoint says was synced when no whole record follows before it.
struct CheckedStretch {
  uint64_t begin;
  uint64_t end;  // offset of the next whole record, or the synced end
  uint16_t nextSession;
  bool toSyncedEnd = false;  // nothing whole after it, and no torn tail: it was synced
};

struct CartridgeCheck {
  CartridgeLabel label{};
  uint64_t fileSize = 0;
  uint64_t validEnd = 0;
  uint64_t records = 0;
  std::string tornTail;  // empty when the log ends on a whole record
  std::vector<CheckedSession> sessions;
  std::vector<CheckedDamage> damaged;
  std::vector<CheckedStretch> skipped;
};

// Fails only when the file cannot be read or its label is damaged.
Status CheckCartridge(const std::string& path, CartridgeCheck* out,
                      Storage& storage = PosixStorage());
// The report as lines of text for a person.
std::string FormatCartridgeCheck(const CartridgeCheck& check);
// The lines of the damaged stretches alone (part of FormatCartridgeCheck).
std::string FormatSkippedStretches(const CartridgeCheck& check);
// Nothing damaged, skipped or torn.
bool CheckIsClean(const CartridgeCheck& check);

}  // namespace tapeengine
