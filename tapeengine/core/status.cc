// Status text and the one place that turns errno into a Status.
#include "tapeengine/core/status.h"

#include <cstring>

namespace tapeengine {

std::string Status::ToString() const {
  if (ok()) return "ok";
  return context_ + ": error " + std::to_string(code_);
}

Status PosixError(const std::string& context, int err) {
  char buf[128];
  const char* text = strerror_r(err, buf, sizeof buf);
  return Status(OXL_E_IO, context + ": " + text + " (errno " + std::to_string(err) + ")");
}

}  // namespace tapeengine
