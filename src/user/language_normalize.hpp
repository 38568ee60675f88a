#pragma once
// Brings a language value (a setting, a code from the page, a locale) to one of the six codes of
// the language table: "el", "en", "es", "pt", "ru" or "uk".
#include <string>
#include <string_view>

namespace launcher {

// Trims Unicode white space, lower-cases ASCII letters only and maps "ru", "russian", "русский" to
// "ru"; "uk", "ua", "ukrainian", "українська" to "uk"; "el", "es", "pt" to themselves; anything
// else, the empty text included, to "en". Never fails.
std::string normalize_language(std::string_view value);

}  // namespace launcher
