/*
 * Maps the codes and language names a page may send to one code, trying exact spellings first and
 * the general normalisation last.
 */
#include "user/window/ui_language.hpp"

#include "shared/unicode_trim.hpp"
#include "user/i18n/translation.hpp"

namespace launcher {

std::string normalize_ui_language(std::string_view value) {
  const std::string_view v = trim_unicode(value);
  if (v == "ru" || v == "Русский") return "ru";
  if (v == "uk" || v == "ua" || v == "UA" || v == "Українська") return "uk";
  if (v == "en" || v == "English") return "en";
  return std::string(normalize_language(v));
}

}  // namespace launcher
