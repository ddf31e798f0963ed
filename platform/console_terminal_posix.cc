// Terminal modes of standard input, their restore on every exit path, and screen clearing.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/console.h"
#include "platform/console_terminal_posix.h"

namespace platform {
namespace console_internal {
namespace {

// The modes found before the first change. Written once, before g_modes_changed is first
// set, and only read afterwards (also by the signal handler).
struct termios g_saved_modes;
bool g_have_saved_modes = false;
// Set while the terminal is in another mode than g_saved_modes.
std::atomic<bool> g_modes_changed{false};
KeyboardMode g_mode = KeyboardMode::kLine;

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

static_assert(std::atomic<bool>::is_always_lock_free, "used from a signal handler");

int SetModes(const struct termios& modes) {
  int rc;
  do {
    rc = tcsetattr(STDIN_FILENO, TCSANOW, &modes);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

void OnFatalSignal(int sig) {
  const int saved_errno = errno;
  RestoreKeyboardSignalSafe();
  ReleaseStatusRowSignalSafe();
  // The signal is blocked while its handler runs: raised again, it ends the process with its
  // default action as soon as the handler returns.
  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved_errno;
}

void RestoreAtExit() { RestoreTerminal(); }

}  // namespace

void RestoreKeyboardSignalSafe() {
  if (g_modes_changed.exchange(false)) SetModes(g_saved_modes);
}

void InstallRestoreHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(RestoreAtExit);
    for (int sig : kFatalSignals) {
      struct sigaction old {};
      // A signal that the program ignores or handles itself is left as it is.
      if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction action {};
      action.sa_handler = OnFatalSignal;
      sigemptyset(&action.sa_mask);
      for (int other : kFatalSignals) sigaddset(&action.sa_mask, other);
      action.sa_flags = SA_RESTART;
      sigaction(sig, &action, nullptr);
    }
  });
}

KeyboardMode CurrentKeyboardMode() { return g_mode; }

void SetKeyboardMode(KeyboardMode mode) {
  if (mode == g_mode || !StdinIsTerminal()) return;
  if (!g_have_saved_modes) {
    if (tcgetattr(STDIN_FILENO, &g_saved_modes) != 0) return;
    g_have_saved_modes = true;
    InstallRestoreHandlers();
  }
  if (mode == KeyboardMode::kLine) {
    RestoreKeyboardSignalSafe();
  } else {
    struct termios keys = g_saved_modes;
    keys.c_lflag &= ~(ICANON | ECHO);
    if (mode == KeyboardMode::kKeysEcho) keys.c_lflag |= ECHO;
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    // Marked first, so that a signal arriving during the change still restores.
    g_modes_changed.store(true);
    SetModes(keys);
  }
  g_mode = mode;
}

}  // namespace console_internal

// Asked each time, not remembered: a test may fork and give the child a pipe for its input.
bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }
bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

void ClearScreen() {
  // Through stdio, so that it stays in order with what was printed before it.
  if (StdoutIsTerminal()) std::fputs("\x1b[H\x1b[2J", stdout);
}

void RestoreTerminal() {
  console_internal::RestoreKeyboardSignalSafe();
  console_internal::g_mode = console_internal::KeyboardMode::kLine;
  StatusRowRelease();
}

}  // namespace platform
