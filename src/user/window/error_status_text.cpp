#include "user/window/error_status_text.hpp"

#include <cstdint>

#include "shared/unicode_trim.hpp"
#include "user/i18n/translation.hpp"

namespace launcher {
namespace {

constexpr size_t kMaxCharacters = 84;

// The length of the UTF-8 sequence at text[i] and its scalar value. A byte that starts no
// well-formed sequence counts as one character of its own (it is written as U+FFFD later), so a
// cut never falls inside a sequence.
size_t next_character(std::string_view text, size_t i, char32_t& value) {
  auto b = [&](size_t k) -> uint32_t { return k < text.size() ? static_cast<uint8_t>(text[k]) : 0; };
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  const uint32_t c = b(i);
  value = 0xFFFD;
  if (c < 0x80) {
    value = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    value = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    if ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) > 0x9F)) return 1;
    value = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    if ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) > 0x8F)) return 1;
    value = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    return 4;
  }
  return 1;
}

}  // namespace

std::string error_status_text(std::string_view text, std::string_view language) {
  const std::string_view trimmed = trim_unicode(text);
  // Line breaks are white space too, so collapsing the runs turns them into single spaces. The
  // text is trimmed, so no run stands at either end.
  std::string line;
  line.reserve(trimmed.size());
  size_t characters = 0;
  size_t cut = std::string::npos;  // byte length of the first 83 characters
  bool in_space = false;
  for (size_t i = 0; i < trimmed.size();) {
    char32_t c = 0;
    const size_t len = next_character(trimmed, i, c);
    if (is_unicode_white_space(c)) {
      if (!in_space) {
        line.push_back(' ');
        ++characters;
        if (characters == kMaxCharacters - 1) cut = line.size();
      }
      in_space = true;
    } else {
      line.append(trimmed.substr(i, len));
      ++characters;
      if (characters == kMaxCharacters - 1) cut = line.size();
      in_space = false;
    }
    i += len;
  }
  if (line.empty()) return tr(language, "unknownError");
  if (characters > kMaxCharacters) {
    line.resize(cut);
    line += "\u2026";
  }
  return tr(language, "statusError", {{"error", line}});
}

}  // namespace launcher
