// Terminal state shared by the console's POSIX files: the keyboard mode of standard input and
// the handlers that restore the terminal on every exit path. Not part of the console's API.
#pragma once

namespace platform::console_internal {

enum class KeyboardMode {
  kLine,      // the modes found at start: lines, echo (whatever the terminal had)
  kKeys,      // single keys, no echo, VMIN 1, VTIME 0
  kKeysEcho,  // single keys with echo
};

// Puts standard input's terminal into `mode`; nothing when stdin is not a terminal or the
// mode is already set. Main thread only. The first change records the modes to restore and
// installs the restore handlers.
void SetKeyboardMode(KeyboardMode mode);
KeyboardMode CurrentKeyboardMode();

// Installs, once, the atexit restore and the handlers of SIGINT, SIGTERM, SIGHUP and SIGQUIT.
void InstallRestoreHandlers();

// Async-signal-safe parts of RestoreTerminal.
void RestoreKeyboardSignalSafe();
void ReleaseStatusRowSignalSafe();

}  // namespace platform::console_internal
