// The tape engine's home: the one directory that holds its key store, cartridges, socket and
// pid file. Resolved from the environment on every call; safe from any thread.
#pragma once

#include <string>

#include "platform/posix_error.h"

namespace platform {

// $TAPEENGINE_HOME, else $XDG_STATE_HOME/tapeengine, else ~/.local/state/tapeengine (the home
// directory from $HOME, else from the password database). Empty variables count as unset.
// Touches no file.
Result<std::string> EngineHomePath();

// EngineHomePath, created with mode 0700 (missing parents too) when it does not exist.
Result<std::string> EnsureEngineHome();

}  // namespace platform
