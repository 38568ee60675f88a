#pragma once
#include <string>
#include <system_error>

#include "shared/result.hpp"

namespace launcher {

// The system's text for an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// The failure of a system call: its text (os_error_text) and its number.
inline Error os_error(int err) { return make_error(os_error_text(err), err); }
inline Error os_error(const std::error_code& ec) {
  const bool system = ec.category() == std::system_category() || ec.category() == std::generic_category();
  return make_error(os_error_text(ec), system ? ec.value() : 0);
}

}  // namespace launcher
