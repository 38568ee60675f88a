/*
 * Picks a unit by integer comparison, then scales the count as a double and prints it with two
 * decimals.
 */
#include "user/i18n/format_size.hpp"

#include <array>
#include <charconv>

namespace launcher {

std::string format_size(uint64_t bytes) {
  constexpr uint64_t KIB = 1024;
  constexpr uint64_t MIB = KIB * 1024;
  constexpr uint64_t GIB = MIB * 1024;
  if (bytes < KIB) return std::to_string(bytes) + " B";

  double value = static_cast<double>(bytes);
  const char* unit = " GB";
  // The unit is chosen before rounding: 1048575 bytes is 1023.999 KB, which prints as "1024.00 KB"
  // and is not promoted to MB.
  if (bytes < MIB) {
    value *= 1.0 / 1024.0;
    unit = " KB";
  } else if (bytes < GIB) {
    value *= 1.0 / 1048576.0;
    unit = " MB";
  } else {
    value *= 1.0 / 1073741824.0;
  }
  // to_chars never looks at the locale (printf would write "1,50" under a Russian one).
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, 2);
  std::string text = ec == std::errc{} ? std::string(buf.data(), end) : std::string("0.00");
  return text + unit;
}

}  // namespace launcher
