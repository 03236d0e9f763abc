// Errors as values: a message, an optional wrapped cause that stays inspectable, and a code for the
// few conditions callers test for.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vantorel {

enum class ErrorCode {
  None,
  Cancelled,         // the context was cancelled
  DeadlineExceeded,  // a deadline or time limit passed
  NotFound,          // a file or program that does not exist
  NotRegularFile,    // a symbolic link or a special file where a plain file was required
};

class Error {
 public:
  explicit Error(std::string message, ErrorCode code = ErrorCode::None)
      : message_(std::move(message)), code_(code) {}

  // An error whose message is prefix + inner's message and whose cause is inner.
  static Error wrap(std::string_view prefix, Error inner) {
    Error e(std::string(prefix) + inner.message_);
    e.cause_ = std::make_shared<const Error>(std::move(inner));
    return e;
  }

  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps carries the code.
  bool is(ErrorCode code) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->code_ == code) return true;
    }
    return false;
  }

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::None;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorCode code = ErrorCode::None) {
  return std::unexpected<Error>(Error(std::move(message), code));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The error text of an errno value, as "no such file or directory" (lower-case first letter).
std::string errnoText(int err);

// "OP PATH: errno text", the form file-system errors take, with NotFound for ENOENT.
Error pathError(std::string_view op, std::string_view path, int err);

}  // namespace vantorel
