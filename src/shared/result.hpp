#pragma once
// Failures are values: an operation returns its result or an error text.
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace launcher {

struct Error {
  std::string text;
  // The system's error number when a system call failed (errno), for a caller that must tell a
  // refusal no retry changes (a full disk) from the rest; 0 otherwise. The text says it too.
  int os_code = 0;
};

inline Error make_error(std::string text) { return Error{std::move(text)}; }
// An error with another text that keeps the system's error number of `cause`.
inline Error make_error(std::string text, int os_code) { return Error{std::move(text), os_code}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const {
    assert(!ok());
    return std::get<1>(v_).text;
  }
  int error_code() const {
    assert(!ok());
    return std::get<1>(v_).os_code;
  }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error)  // NOLINT(google-explicit-constructor)
      : error_(std::move(error.text)), os_code_(error.os_code), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    assert(failed_);
    return error_;
  }
  int error_code() const {
    assert(failed_);
    return os_code_;
  }
  Error take_error() && { return Error{std::move(error_), os_code_}; }

 private:
  std::string error_;
  int os_code_ = 0;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace launcher
