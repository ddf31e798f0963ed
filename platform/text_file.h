// Small files in the working directory, written a line at a time (the test log).
// Each call opens and closes the file, so what it wrote is in the file when it returns.
// A link at the file's name is never followed: the open fails (ELOOP) instead.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// Which file a name led to when it was created, to tell it from one put in its place later.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
};

// Creates `path` empty with O_EXCL and tells which file it is: fails with EEXIST when the name
// exists, so two processes can never claim the same name. With `replace`, whatever is at the
// name is removed first (a link itself, never its target), then the name is created
// exclusively all the same. Returns 0 or the errno of the failure.
int CreateEmptyFile(const char* path, bool replace, FileIdentity* made);

// Appends `bytes` with one write to the file `path` names, which must be the file `*expected`
// (ESTALE otherwise, and nothing is written). When nothing is at the name any more (the file
// was removed), the file is made again, exclusively and without following a link, and
// becomes *expected; a name taken meanwhile is refused (EEXIST). Returns 0 or the errno.
int AppendToFile(const char* path, std::string_view bytes, FileIdentity* expected);

}  // namespace platform
