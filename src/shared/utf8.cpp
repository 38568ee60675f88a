/*
 * Checks UTF-8 with simdjson and repairs it with a scan of its own. to_valid_utf8 asks
 * sequence_length at each position, then either copies the whole sequence or writes U+FFFD and
 * moves on by one byte.
 */
#include "shared/utf8.hpp"

#include <cstdint>

#include <simdjson.h>

namespace launcher {
namespace {

// Length of the well-formed sequence at bytes[i], or 0 (the rules simdjson's check applies: no
// overlong forms, no surrogates, nothing past U+10FFFF).
size_t sequence_length(std::string_view s, size_t i) {
  // Past the end this gives 0, which is no continuation byte, so a sequence cut off by the end of
  // the text counts as ill-formed without further bounds checks.
  auto b = [&](size_t k) -> uint8_t { return k < s.size() ? static_cast<uint8_t>(s[k]) : 0; };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    uint8_t c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;
    return cont(i + 1) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    uint8_t c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return simdjson::validate_utf8(bytes.data(), bytes.size()); }

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = sequence_length(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the bytes E2 82 41 become two U+FFFD and then "A".
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace launcher
