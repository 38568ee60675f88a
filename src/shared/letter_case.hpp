#pragma once
// Lower-casing of UTF-8 text for matching, without the C locale (which gtk_init changes).
#include <string>
#include <string_view>

namespace launcher {

// The text with only the ASCII letters A to Z lowered; every other byte unchanged.
std::string lower_ascii(std::string_view text);

// The text with every letter of the one- and two-byte UTF-8 range that has a simple lower-case
// form lowered: ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic (with its supplement) and
// Armenian. Letters beyond two bytes and bytes that are not well-formed UTF-8 stay as they are.
std::string lower_letters(std::string_view text);

// The lower-case form of one code point below U+0800 by the rule above; others unchanged.
char32_t lower_letter(char32_t c);

}  // namespace launcher
