#include "shared/unicode_trim.hpp"

#include <cstdint>

namespace launcher {

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

namespace {

// Every White_Space code point is at most three UTF-8 bytes long.
// Decodes the code point starting at text[i]; returns its length or 0 when not valid UTF-8.
size_t decode_at(std::string_view text, size_t i, char32_t& out) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t c0 = b(i);
  if (c0 < 0x80) {
    out = c0;
    return 1;
  }
  if ((c0 & 0xE0) == 0xC0 && i + 1 < text.size() && (b(i + 1) & 0xC0) == 0x80) {
    out = (static_cast<char32_t>(c0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return out >= 0x80 ? 2 : 0;
  }
  if ((c0 & 0xF0) == 0xE0 && i + 2 < text.size() && (b(i + 1) & 0xC0) == 0x80 &&
      (b(i + 2) & 0xC0) == 0x80) {
    out = (static_cast<char32_t>(c0 & 0x0F) << 12) | (static_cast<char32_t>(b(i + 1) & 0x3F) << 6) |
          (b(i + 2) & 0x3F);
    return out >= 0x800 ? 3 : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_start(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    size_t len = decode_at(text, i, c);
    if (len == 0 || !is_unicode_white_space(c)) break;
    i += len;
  }
  return text.substr(i);
}

std::string_view trim_unicode_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last code point (at most three bytes for White_Space).
    size_t start = end - 1;
    while (start > 0 && end - start < 3 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    char32_t c = 0;
    size_t len = decode_at(text, start, c);
    if (len == 0 || start + len != end || !is_unicode_white_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) { return trim_unicode_end(trim_unicode_start(text)); }

}  // namespace launcher
