// Errors are values: every fallible operation returns std::expected<T, Error>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// Broad classes a caller may branch on; the message carries the detail.
enum class ErrorCode {
  Unknown,
  InvalidArgument,
  NotFound,
  AlreadyExists,
  Conflict,
  TooLarge,
  Timeout,
  Canceled,
  Unavailable,
  Io,
  Parse,
  Database,
  Internal,
};

class Error {
 public:
  Error() = default;
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}
  explicit Error(std::string message) : message_(std::move(message)) {}

  ErrorCode code() const { return code_; }
  // The text of this error alone, without its causes.
  const std::string& own_message() const { return message_; }
  // "context: cause: cause ..." in the style of wrapped errors.
  std::string message() const {
    if (!cause_) return message_;
    if (message_.empty()) return cause_->message();
    return message_ + ": " + cause_->message();
  }
  std::string what() const { return message(); }

  // SQLSTATE of the innermost database error, if any.
  const std::string& sqlstate() const {
    if (!sqlstate_.empty() || !cause_) return sqlstate_;
    return cause_->sqlstate();
  }
  const std::string& constraint() const {
    if (!constraint_.empty() || !cause_) return constraint_;
    return cause_->constraint();
  }
  // The table a database error names, and the server's primary message text.
  const std::string& table() const {
    if (!table_.empty() || !cause_) return table_;
    return cause_->table();
  }
  const std::string& server_message() const {
    if (!server_message_.empty() || !cause_) return server_message_;
    return cause_->server_message();
  }
  Error& set_sqlstate(std::string s) {
    sqlstate_ = std::move(s);
    return *this;
  }
  Error& set_constraint(std::string c) {
    constraint_ = std::move(c);
    return *this;
  }
  Error& set_table(std::string t) {
    table_ = std::move(t);
    return *this;
  }
  Error& set_server_message(std::string m) {
    server_message_ = std::move(m);
    return *this;
  }

  const Error* cause() const { return cause_.get(); }

  // Innermost code that is not Unknown: wrapping keeps the class of the root failure.
  ErrorCode root_code() const {
    if (cause_) {
      ErrorCode c = cause_->root_code();
      if (c != ErrorCode::Unknown) return c;
    }
    return code_;
  }
  bool is(ErrorCode c) const {
    if (code_ == c) return true;
    return cause_ && cause_->is(c);
  }

  // Wraps this error as the cause of a new one with the given context text.
  Error wrap(std::string context) const& {
    Error e(code_, std::move(context));
    e.cause_ = std::make_shared<Error>(*this);
    return e;
  }
  Error wrap(std::string context) && {
    Error e(code_, std::move(context));
    e.cause_ = std::make_shared<Error>(std::move(*this));
    return e;
  }

 private:
  ErrorCode code_ = ErrorCode::Unknown;
  std::string message_;
  std::string sqlstate_;
  std::string constraint_;
  std::string table_;
  std::string server_message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected(Error(code, std::move(message)));
}
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected(std::move(e));
}

// Whether err, or an error it wraps, has the code and own message of the
// sentinel: how fixed error values are recognised through added context.
inline bool wraps(const Error& err, const Error& sentinel) {
  for (const Error* cur = &err; cur != nullptr; cur = cur->cause()) {
    if (cur->code() == sentinel.code() && cur->own_message() == sentinel.own_message()) return true;
  }
  return false;
}

}  // namespace platform
