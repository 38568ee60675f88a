#pragma once
// The text of a caught exception for a log or error line.
#include <exception>
#include <string>
#include <string_view>

namespace launcher {

// what() of a standard exception; `not_standard` for anything else thrown; "unknown failure" for no
// exception at all.
std::string exception_text(const std::exception_ptr& failure, std::string_view not_standard);

}  // namespace launcher
