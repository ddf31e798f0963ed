// Whole-buffer positioned I/O for cartridge files, EINTR retried here only, over descriptors
// owned by platform::UniqueFd. The functions are safe from many threads on one descriptor.
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/posix_file.h"
#include "tapeengine/core/status.h"

namespace tapeengine {

// The project's one owned descriptor type.
using UniqueFd = platform::UniqueFd;

// Writes every byte of the vectors at offset, or fails with the context and errno.
Status PwritevAll(int fd, iovec* iov, int count, uint64_t offset, const std::string& what);
// Reads exactly the bytes of the vectors at offset; a short file is OXL_E_MEDIA_ERROR.
Status PreadvAll(int fd, iovec* iov, int count, uint64_t offset, const std::string& what);
Status PreadAll(int fd, void* buf, size_t size, uint64_t offset, const std::string& what);

}  // namespace tapeengine
