// PosixError: the one place where errno values become platform errors.
#include "platform/posix_error.h"

#include <cstring>

namespace platform {

Status PosixError(std::string_view context, int err) {
  ErrorCode code;
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      code = ErrorCode::kNotFound;
      break;
    case EACCES:
    case EPERM:
    case EROFS:
      code = ErrorCode::kPermissionDenied;
      break;
    case EINVAL:
    case ENAMETOOLONG:
      code = ErrorCode::kInvalidArgument;
      break;
    default:
      code = ErrorCode::kIoError;
      break;
  }
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in `buffer`.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  std::string message(context);
  message += ": ";
  message += text;
  message += " (errno ";
  message += std::to_string(err);
  message += ")";
  return Status(code, std::move(message), err);
}

}  // namespace platform
