// Errors as values for the platform layer: what failed, as a code, the errno it came from and
// a message naming the operation and the number. Made from errno in one place, PosixError.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform {

enum class ErrorCode {
  kOk,
  kNotFound,          // a file or key that does not exist
  kPermissionDenied,  // the caller may not do this (EACCES, EPERM, EROFS)
  kInvalidArgument,   // a name or value the caller passed cannot be used
  kCorrupt,           // stored text that cannot be parsed
  kIoError,           // any other failure of the operating system
};

class Status {
 public:
  Status() = default;  // success
  Status(ErrorCode code, std::string message, int sys_errno = 0)
      : code_(code), sys_errno_(sys_errno), message_(std::move(message)) {}

  bool ok() const { return code_ == ErrorCode::kOk; }
  ErrorCode code() const { return code_; }
  int sys_errno() const { return sys_errno_; }  // 0 when the error did not come from errno
  const std::string& message() const { return message_; }

 private:
  ErrorCode code_ = ErrorCode::kOk;
  int sys_errno_ = 0;
  std::string message_;
};

// "context: strerror text (errno N)", with the code that the errno value means.
Status PosixError(std::string_view context, int err);

// A value or the error that stopped it from being made.
template <typename T, typename E = Status>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit on purpose

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const E& error() const { return std::get<1>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, E> v_;
};

// Calls `f` again while it fails with EINTR (returns -1 and sets errno to EINTR).
template <typename F>
auto RetryOnEintr(F f) -> decltype(f()) {
  decltype(f()) r;
  do {
    r = f();
  } while (r == -1 && errno == EINTR);
  return r;
}

}  // namespace platform
