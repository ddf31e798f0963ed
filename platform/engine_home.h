// The tape engine's home: the one directory that holds its key store, cartridges, socket and
// pid file. Resolved from the environment on every call; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/posix_error.h"

namespace platform {

// $TAPEENGINE_HOME, else $XDG_STATE_HOME/tapeengine, else ~/.local/state/tapeengine (the home
// directory from $HOME, else from the password database). Empty variables count as unset.
// Touches no file.
Result<std::string> EngineHomePath();

// EngineHomePath, created with mode 0700 when it does not exist, and refused unless it is
// private (CheckPrivatePath). The missing parents of the default home (from XDG_STATE_HOME or
// HOME) are made too; a home named by TAPEENGINE_HOME is refused (kNotFound, naming the
// parent) when its parent directory does not exist.
Result<std::string> EnsureEngineHome();

// Refuses a directory or file of the home that another user could change or plant links in,
// as the engine and the tools must never follow those: one owned by another user than the
// effective one, or writable by group or others. kPermissionDenied naming `what`, the path and
// its mode. A path that does not exist passes (kOk) when `missingOk`, else kNotFound.
// Follows a link at `path` (the home may be reached through one of its owner's).
Status CheckPrivatePath(const std::string& path, std::string_view what, bool missingOk = false);
// The same check on what fstat or lstat told of `path`.
Status CheckPrivateStat(const struct stat& st, const std::string& path, std::string_view what);

}  // namespace platform
