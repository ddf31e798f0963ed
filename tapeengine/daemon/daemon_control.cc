// The operator's commands to a running daemon: each acts on the engine at once and answers
// with one line (the magazine list with one line per cartridge).
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "tapeengine/daemon/daemon.h"
#include "tapeengine/daemon/daemon_config.h"
#include "tapeengine/daemon/daemon_state.h"

namespace tapeengine {
namespace {

// Cuts the text at runs of spaces, so "  fail-drive   3 " gives "fail-drive" and "3". Only the
// space separates; a tab or newline stays part of its word. The words are views into the text and
// must not outlive it.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    size_t end = at;
    while (end < text.size() && text[end] != ' ') ++end;
    // Trailing spaces leave end equal to at, and no empty word is added for them.
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// The whole word must be a decimal number from 0 to 65535: "3x", "-1" and "70000" are refused. On
// "3x" the 3 is already stored in *device, so the caller may use it only after true.
bool DriveNumber(std::string_view word, uint16_t* device) {
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), *device);
  return ec == std::errc() && p == word.data() + word.size();
}

Status Usage(std::string_view command) {
  return Error(OXL_E_INVALID_ARGUMENT,
               "unknown or incomplete command \"" + std::string(command) + "\"");
}

}  // namespace

// Each verb is matched together with its word count, so a known verb with words missing or left
// over falls through to the usage error.
Status Daemon::Control(std::string_view command, std::string* out) {
  const std::vector<std::string_view> w = Words(command);
  if (w.empty()) return Usage(command);
  const std::string_view verb = w[0];
  if (verb == "magazines" && w.size() == 1) {
    *out = engine_->MagazineText();
    return Status();
  }
  if (verb == "status-json" && w.size() == 1) {
    *out = FormatStatusJson(CollectState());
    // The text has to fit the reply's fixed field. JSON cut short could not be parsed, so the
    // command fails with no text instead.
    if (out->size() > sizeof(wire::ops::Control::Reply::text)) {
      out->clear();
      return Error(OXL_E_INVALID_ARGUMENT, "the state is larger than one reply");
    }
    return Status();
  }
  if (verb == "new-volume" && w.size() == 2) {
    return engine_->StockNextTapeSet(w[1], out);
  }
  if (verb == "clear-corrupt" && w.size() == 1) {
    engine_->SetCorruptBlocks({});
    *out = "corrupt-block faults cleared\n";
    return Status();
  }
  if (verb == "corrupt" && w.size() == 2) {
    std::vector<CorruptBlockFault> faults;
    if (!ParseCorruptBlocks(std::string(w[1]), &faults)) return Usage(command);
    // Counted before the list is moved away, for the answer below.
    const size_t count = faults.size();
    engine_->SetCorruptBlocks(std::move(faults));
    *out = "corrupt-block faults armed: " + std::to_string(count) + "\n";
    return Status();
  }
  uint16_t device = 0;
  if (verb == "slow-drive" && w.size() == 3 && DriveNumber(w[1], &device)) {
    uint32_t ms = 0;
    auto [p, ec] = std::from_chars(w[2].data(), w[2].data() + w[2].size(), ms);
    // The delay is 0 to 60000 ms, with nothing after the digits.
    if (ec != std::errc() || p != w[2].data() + w[2].size() || ms > 60000) return Usage(command);
    if (Status s = engine_->SetDriveDelay(device, ms); !s.ok()) return s;
    *out = "drive " + std::to_string(device) + " writes each block after " + std::to_string(ms) +
           " ms\n";
    return Status();
  }
  // The verbs left all take exactly one drive number. A slow-drive whose drive number did not
  // parse also ends here, having three words.
  if (w.size() != 2 || !DriveNumber(w[1], &device)) return Usage(command);
  const std::string drive = "drive " + std::to_string(device);
  if (verb == "fail-drive" || verb == "repair-drive") {
    const bool failed = verb == "fail-drive";
    if (Status s = engine_->SetDriveState(device, failed); !s.ok()) return s;
    *out = drive + (failed ? " failed\n" : " repaired\n");
    return Status();
  }
  if (verb == "load-blank") {
    std::string path;
    if (Status s = engine_->LoadBlank(device, &path); !s.ok()) return s;
    *out = drive + " holds a blank cartridge: " + path + "\n";
    return Status();
  }
  // Reached by an unknown verb followed by a valid number, such as "eject 3".
  return Usage(command);
}

}  // namespace tapeengine
