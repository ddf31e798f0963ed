// What a tape device keeps between the processes that open it, as a tape drive keeps its tape
// and position: the tape set it was at, the position there, and the files of every tape set
// this server wrote (the engine session each file is). One small text file per device,
// replaced atomically; the caller holds the device's lock file while it reads and writes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix_error.h"

namespace rmtserver {

// A record number that stands for "at the end of the file, before its file mark" (after a
// backward space over file marks).
constexpr uint32_t kEndOfFile = UINT32_MAX;

struct TapeFiles {
  std::string tape;                // the tape set's name (its label)
  std::vector<uint16_t> sessions;  // file n is session sessions[n]
  // The session whose end this tape set holds before its first file (a file that went on
  // from the previous tape set when that one filled up), 0 when none.
  uint16_t lead = 0;
};

struct DriveState {
  std::string tape;              // the tape set the position is on; empty: none known
  uint32_t file = 0;             // file number, 0 at the beginning of the tape
  uint32_t record = 0;           // record number inside the file, or kEndOfFile
  std::vector<TapeFiles> tapes;  // most recently used first

  // The files of `tape`, made empty when it is not known yet (then used first).
  TapeFiles& FilesOf(std::string_view tape);
  // The files of `tape`, or null when none are known.
  const TapeFiles* Find(std::string_view tape) const;
};

// The most tape sets a state remembers; the least recently used are forgotten past it.
constexpr size_t kRememberedTapes = 64;

std::string FormatDriveState(const DriveState& state);
// kCorrupt naming what could not be read.
platform::Result<DriveState> ParseDriveState(std::string_view text);

// The directory of the device states: $TAPEENGINE_RMT_STATE, else "rmt" in the engine's home.
platform::Result<std::string> StateDirectory();

// Reads the state of `group` in `dir` (an empty state when there is none yet).
platform::Result<DriveState> LoadDriveState(const std::string& dir, const std::string& group);
platform::Status SaveDriveState(const std::string& dir, const std::string& group,
                                const DriveState& state);

}  // namespace rmtserver
