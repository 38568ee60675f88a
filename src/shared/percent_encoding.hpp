#pragma once
// Percent-encoding of URL parts, through libcurl's own escaping.
#include <string>
#include <string_view>

namespace launcher {

// Every byte that is not an ASCII letter, digit, '-', '.', '_' or '~' becomes '%' and two
// upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// Each "%XX" with two hexadecimal digits becomes its byte; a '%' not followed by two
// hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace launcher
