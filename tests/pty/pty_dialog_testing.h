// Test helper: a dialog with a console program under a pseudo-terminal, kept as the
// transcript a person would see. Each step waits for what the program shows, then types an
// answer; the transcript expected so far grows with both, the answer as the terminal echoes
// it. The comparison is of the whole screen, with the terminal's "\r\n" taken as "\n".
#pragma once

#include <gtest/gtest.h>

#include <termios.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "tests/pty/pty_harness.h"

namespace console_testing {

// What the terminal shows for a clear screen (cursor home, erase display).
inline constexpr char kClearScreen[] = "\x1b[H\x1b[2J";

inline std::string WithoutCarriageReturns(std::string text) {
  std::erase(text, '\r');
  return text;
}

// `text` as the terminal shows it: each "\n" the program prints arrives as "\r\n".
inline std::string AsTerminalShowsIt(std::string_view text) {
  std::string raw;
  for (char c : text) {
    if (c == '\n') raw += '\r';
    raw += c;
  }
  return raw;
}

// Empty when the terminal modes are the same, else what differs.
inline std::string ModeDifference(const struct termios& before, const struct termios& after) {
  if (before.c_lflag == after.c_lflag && before.c_iflag == after.c_iflag &&
      before.c_oflag == after.c_oflag && before.c_cflag == after.c_cflag &&
      std::memcmp(before.c_cc, after.c_cc, sizeof before.c_cc) == 0) {
    return "";
  }
  char text[160];
  std::snprintf(text, sizeof text, "lflag %#x/%#x iflag %#x/%#x oflag %#x/%#x vmin %d/%d",
                before.c_lflag, after.c_lflag, before.c_iflag, after.c_iflag, before.c_oflag,
                after.c_oflag, before.c_cc[VMIN], after.c_cc[VMIN]);
  return text;
}

class PtyDialog {
 public:
  explicit PtyDialog(ptytest::PtyProcess& program) : p_(program) {}

  // The program prints `text` next (everything since the last answer). Waits until it is on
  // the screen: a text that is not shown fails the test once, and later steps do nothing.
  void Shows(std::string_view text) {
    expected_ += text;
    if (!ok_) return;
    if (!p_.WaitForNext(AsTerminalShowsIt(text))) {
      ok_ = false;
      ADD_FAILURE() << "the screen does not show what is expected next.\nexpected transcript:\n"
                    << expected_ << "\nscreen:\n"
                    << WithoutCarriageReturns(p_.Output());
    }
  }
  // The person types `line` and Enter; the terminal echoes both.
  void Answers(std::string_view line) {
    expected_ += line;
    expected_ += '\n';
    if (ok_) p_.Type(std::string(line) + "\r");
  }
  // A key typed without Enter, when the program reads single keys without echo.
  void PressesKey(std::string_view key) {
    if (ok_) p_.Type(key);
  }
  // Ctrl-D at the start of a line: the end of input. Nothing is echoed.
  void EndsInput() {
    if (ok_) p_.SendEof();
  }

  // Waits for the program to end; a program that did not show what was expected is killed
  // at once rather than at the deadline.
  ptytest::ExitStatus Finish() {
    if (!ok_) p_.Kill(SIGKILL);
    return p_.Wait();
  }

  bool ok() const { return ok_; }
  const std::string& expected() const { return expected_; }
  // The whole screen so far, "\r\n" as "\n".
  std::string Screen() const { return WithoutCarriageReturns(p_.Output()); }

 private:
  ptytest::PtyProcess& p_;
  std::string expected_;
  bool ok_ = true;
};

}  // namespace console_testing
