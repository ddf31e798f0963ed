// Resolving and creating the tape engine's home.
#include "platform/engine_home.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/posix_file.h"

namespace platform {

// Turns the environment, or else the password database, into one directory path, then creates that
// directory and judges who may write in it. EnsureEngineHome takes the path from EngineHomePath,
// stops early if a home named outright has no parent, makes the directories, and ends in
// CheckPrivatePath, which stats the path and leaves the verdict to CheckPrivateStat. The check
// comes after the creation, so a directory that was already there must meet the same rule as a new
// one.
static const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

Result<std::string> EngineHomePath() {
  if (const char* home = NonEmptyEnv("TAPEENGINE_HOME")) return std::string(home);
  if (const char* state = NonEmptyEnv("XDG_STATE_HOME")) {
    return std::string(state) + "/tapeengine";
  }
  std::string user_home;
  if (const char* home = NonEmptyEnv("HOME")) {
    user_home = home;
  } else {
    struct passwd pw {};
    struct passwd* found = nullptr;
    // The strings that pw points at live in this buffer, so it must last until pw_dir is copied.
    std::vector<char> buffer(16384);
    int err = ::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found);
    // A user without an entry gives a return of 0 and a null found, so found is tested and not
    // err.
    if (found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') {
      return Status(ErrorCode::kNotFound,
                    "find the tape engine home: no TAPEENGINE_HOME, XDG_STATE_HOME or HOME, and "
                    "no home directory for user " +
                        std::to_string(::getuid()) + " (errno " + std::to_string(err) + ")",
                    err);
    }
    user_home = pw.pw_dir;
  }
  return user_home + "/.local/state/tapeengine";
}

Result<std::string> EnsureEngineHome() {
  auto home = EngineHomePath();
  if (!home.ok()) return home;
  // A home named outright is made only where its parent directory is: a mistyped name would
  // otherwise become a new, empty library in directories nobody meant to make.
  if (NonEmptyEnv("TAPEENGINE_HOME") != nullptr) {
    // "/a/b/" is looked up as "/a/b", so that the parent is taken from the last real component; a
    // lone "/" stays.
    std::string name = *home;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const std::string parent = DirectoryOf(name);
    struct stat st {};
    // An existing home ends this test at once. When it holds, errno comes from the second stat,
    // the one on the parent.
    if (::stat(name.c_str(), &st) != 0 && errno == ENOENT && ::stat(parent.c_str(), &st) != 0) {
      const int err = errno;
      return Status(err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIoError,
                    "create tape engine home " + *home + ": its parent directory " + parent +
                        (err == ENOENT ? " does not exist"
                                       : " cannot be reached: " + std::string(std::strerror(err))) +
                        " (errno " + std::to_string(err) +
                        "); make the parent first, or correct the home's name",
                    err);
    }
  }
  if (Status s = MakeDirectories(*home, 0700); !s.ok()) return s;
  if (Status s = CheckPrivatePath(*home, "tape engine home"); !s.ok()) return s;
  return home;
}

Status CheckPrivatePath(const std::string& path, std::string_view what, bool missingOk) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT && missingOk) return Status();
    return PosixError("check " + std::string(what) + " " + path, errno);
  }
  return CheckPrivateStat(st, path, what);
}

Status CheckPrivateStat(const struct stat& st, const std::string& path, std::string_view what) {
  char mode[8];
  // The mask 07777 keeps the sticky and set-id bits, so 01777 prints as "1777".
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const std::string named = std::string(what) + " " + path + " (mode " + mode + ")";
  if (st.st_uid != ::geteuid()) {
    return Status(ErrorCode::kPermissionDenied,
                  "refused: " + named + " belongs to uid " + std::to_string(st.st_uid) +
                      ", not to uid " + std::to_string(::geteuid()),
                  EPERM);
  }
  // The sticky bit earns no exception: 01777 still has both write bits. Read bits are not tested,
  // so 0755 passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Status(ErrorCode::kPermissionDenied,
                  "refused: " + named +
                      " can be written by group or others; make it "
                      "writable by its owner only (chmod go-w)",
                  EPERM);
  }
  return Status();
}

}  // namespace platform
