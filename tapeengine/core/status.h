// Results of engine operations: an OXL error number and the context of what failed.
// Made in one place per cause (Error, PosixError); only the C layer reduces them to the number.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "tapeservice/oxl.h"

namespace tapeengine {

class Status {
 public:
  Status() = default;  // success
  Status(int32_t code, std::string context) : code_(code), context_(std::move(context)) {}

  bool ok() const { return code_ == OXL_OK; }
  int32_t code() const { return code_; }
  const std::string& context() const { return context_; }
  // "context: error N" (or "ok"), for messages that reach a person.
  std::string ToString() const;

 private:
  int32_t code_ = OXL_OK;
  std::string context_;
};

inline Status Error(int32_t code, std::string context) { return Status(code, std::move(context)); }

// An operating system failure: OXL_E_IO with "context: strerror (errno N)".
Status PosixError(const std::string& context, int err);

}  // namespace tapeengine
