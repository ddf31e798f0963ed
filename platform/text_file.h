// Small files in the working directory, written a line at a time (the test log).
// Each call opens and closes the file, so what it wrote is in the file when it returns.
#pragma once

#include <string_view>

namespace platform {

// Creates `path` empty. With `exclusive`, fails with EEXIST when the file exists, so two
// processes can never claim the same name; without it an existing file is truncated.
// Returns 0 or the errno of the failure.
int CreateEmptyFile(const char* path, bool exclusive);

// Appends `bytes` with one write (creating the file when missing). Returns 0 or the errno.
int AppendToFile(const char* path, std::string_view bytes);

}  // namespace platform
