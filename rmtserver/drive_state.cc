// The kept state of a tape device.
#include "rmtserver/drive_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "platform/engine_home.h"
#include "platform/posix_file.h"

namespace rmtserver {
namespace {

// Turns a device's DriveState into a short text and back, and keeps that text in one file per
// group. FormatDriveState and ParseDriveState define the form; SaveDriveState and LoadDriveState
// add the path and the file access. FilesOf keeps the tape list in order of use, and the text
// lists tapes in that order, so it carries over from one process to the next. The parser is
// strict: a line it does not know makes the whole state corrupt.
constexpr std::string_view kFirstLine = "tapeengine-rmt state 1";
// 4 MiB (4194304 bytes), the limit LoadDriveState gives for reading a state file.
constexpr size_t kMostStateBytes = 4 << 20;

using platform::ErrorCode;
using platform::Status;

Status Corrupt(std::string_view what) {
  return Status(ErrorCode::kCorrupt, "device state: " + std::string(what));
}

// Runs of spaces count as one gap and give no empty words. The words are views into `line`, so its
// text must outlive them.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

// The whole word must be a number that fits T: "12x" fails because parsing stops at the x, and
// 65536 is out of range for a uint16_t.
template <typename T>
bool Number(std::string_view word, T* out) {
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), *out);
  return ec == std::errc() && p == word.data() + word.size();
}

// Tape names are labels of up to 23 characters; a name with a space or control character
// could not be written back, so it is never kept.
bool Keepable(std::string_view tape) {
  if (tape.empty() || tape.size() > 23) return false;
  // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above 0x7F.
  return std::all_of(tape.begin(), tape.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

}  // namespace

// The reference points into `tapes`, and the next FilesOf call may move or drop entries, so use it
// before calling again.
TapeFiles& DriveState::FilesOf(std::string_view name) {
  auto it =
      std::find_if(tapes.begin(), tapes.end(), [&](const TapeFiles& t) { return t.tape == name; });
  if (it == tapes.end()) {
    tapes.insert(tapes.begin(), TapeFiles{std::string(name), {}, 0});
    // New names enter at the front, so the cut at the back drops the tape unused for longest.
    if (tapes.size() > kRememberedTapes) tapes.resize(kRememberedTapes);
    return tapes.front();
  }
  // Moves the tape found to the front and keeps the order of the rest: asking for C in A, B, C
  // gives C, A, B.
  std::rotate(tapes.begin(), it, it + 1);
  return tapes.front();
}

// Leaves the order of use as it is, unlike FilesOf.
const TapeFiles* DriveState::Find(std::string_view name) const {
  for (const TapeFiles& t : tapes) {
    if (t.tape == name) return &t;
  }
  return nullptr;
}

std::string FormatDriveState(const DriveState& s) {
  std::string text(kFirstLine);
  text += '\n';
  // Without a position line, the state loads with an empty tape name, file 0 and record 0.
  if (Keepable(s.tape)) {
    text += "position " + s.tape + " " + std::to_string(s.file) + " " +
            (s.record == kEndOfFile ? std::string("end") : std::to_string(s.record)) + "\n";
  }
  for (const TapeFiles& t : s.tapes) {
    if (!Keepable(t.tape)) continue;
    text += "tape " + t.tape + " lead " + std::to_string(t.lead);
    for (uint16_t session : t.sessions) text += " " + std::to_string(session);
    text += '\n';
  }
  return text;
}

platform::Result<DriveState> ParseDriveState(std::string_view text) {
  DriveState s;
  bool first = true;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // Every line is written with its newline, so a missing one means the text was cut short.
    if (end == std::string_view::npos) return Corrupt("its last line has no end");
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (first) {
      if (line != kFirstLine)
        return Corrupt("it does not begin with \"" + std::string(kFirstLine) + "\"");
      first = false;
      continue;
    }
    std::vector<std::string_view> w = Words(line);
    if (w.empty()) continue;
    if (w[0] == "position" && w.size() == 4) {
      s.tape = std::string(w[1]);
      if (!Number(w[2], &s.file)) return Corrupt("file number \"" + std::string(w[2]) + "\"");
      if (w[3] == "end") {
        s.record = kEndOfFile;
      } else if (!Number(w[3], &s.record) || s.record == kEndOfFile) {
        return Corrupt("record number \"" + std::string(w[3]) + "\"");
      }
    } else if (w[0] == "tape" && w.size() >= 4 && w[2] == "lead") {
      TapeFiles t{std::string(w[1]), {}, 0};
      if (!Number(w[3], &t.lead)) return Corrupt("lead session \"" + std::string(w[3]) + "\"");
      // Sessions start at the fifth word: in "tape A lead 2 4 9", file 0 is session 4 and file 1
      // is session 9.
      for (size_t i = 4; i < w.size(); ++i) {
        uint16_t session = 0;
        if (!Number(w[i], &session)) return Corrupt("session \"" + std::string(w[i]) + "\"");
        t.sessions.push_back(session);
      }
      // Lines past the limit are still checked but not kept; being last, they are the least
      // recently used.
      if (s.tapes.size() < kRememberedTapes) s.tapes.push_back(std::move(t));
    } else {
      return Corrupt("line \"" + std::string(line) + "\"");
    }
  }
  if (first) return Corrupt("it is empty");
  return s;
}

platform::Result<std::string> StateDirectory() {
  const char* dir = std::getenv("TAPEENGINE_RMT_STATE");
  // A variable that is set but empty counts as unset.
  if (dir != nullptr && *dir != '\0') return std::string(dir);
  platform::Result<std::string> home = platform::EngineHomePath();
  if (!home.ok()) return home.error();
  return *home + "/rmt";
}

platform::Result<DriveState> LoadDriveState(const std::string& dir, const std::string& group) {
  const std::string path = dir + "/" + group + ".state";
  platform::Result<std::string> text =
      platform::ReadPrivateFile(path, "device state", kMostStateBytes);
  if (!text.ok()) {
    // Only a missing file means an empty state. Other errors are returned, so a state that could
    // not be read is not mistaken for a new device.
    if (text.error().code() == ErrorCode::kNotFound) return DriveState{};
    return text.error();
  }
  platform::Result<DriveState> s = ParseDriveState(*text);
  if (!s.ok()) return Status(ErrorCode::kCorrupt, path + ": " + s.error().message());
  return s;
}

Status SaveDriveState(const std::string& dir, const std::string& group, const DriveState& state) {
  // The directory has to exist before the state and its ".new" file can be written there.
  if (Status s = platform::MakeDirectories(dir, 0700); !s.ok()) return s;
  const std::string path = dir + "/" + group + ".state";
  return platform::ReplaceFileAtomically(path, path + ".new", FormatDriveState(state), 0600);
}

}  // namespace rmtserver
