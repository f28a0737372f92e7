// Failures as values: an operation that can fail returns Result<T> (a value or
// the error of what failed) or Status (nothing or an error). An error is a
// text for people and a kind for code: callers decide by the kind, never by
// comparing texts.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace zelto {

enum class ErrorKind {
  failed,   // it was tried and it did not work: a tool said no, a call refused
  absent,   // nothing is there (ENOENT), or nothing of ours (see read_state_dir_file)
  unknown,  // could not tell: a command not started, timed out or not waited for
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::failed;
};

struct Ok {};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const std::string& error() const { return std::get<1>(v_).text; }
  ErrorKind error_kind() const { return std::get<1>(v_).kind; }
  // The error whole, to pass on with its kind.
  const Error& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

using Status = Result<Ok>;

}  // namespace zelto
