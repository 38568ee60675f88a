/*
 * Trims and lowers the value once, then compares it whole, so a longer form such as "ru-RU"
 * matches nothing and gives "en".
 */
#include "user/language_normalize.hpp"

#include "shared/unicode_trim.hpp"

namespace launcher {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string normalize_language(std::string_view value) {
  const std::string v = ascii_lower(trim_unicode(value));
  if (v.empty()) return "en";
  // Cyrillic capitals are not lowered: "RU" matches here, "Русский" falls through to "en".
  if (v == "ru" || v == "russian" || v == "русский") return "ru";
  if (v == "uk" || v == "ua" || v == "ukrainian" || v == "українська") return "uk";
  if (v == "el" || v == "es" || v == "pt") return v;
  return "en";
}

}  // namespace launcher
