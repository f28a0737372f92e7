// Failures as values: an operation that can fail returns Result<T> (a value or
// the error text of what failed) or Status (nothing or an error text).
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace zelto {

struct Error {
  std::string text;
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

 private:
  std::variant<T, Error> v_;
};

using Status = Result<Ok>;

}  // namespace zelto
