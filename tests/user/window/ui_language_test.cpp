/*
 * Checks that normalize_ui_language reduces language names and codes to a short code.
 */
#include "user/window/ui_language.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

// Case is ignored for Cyrillic too, and surrounding blanks, including a no-break space, are
// trimmed. "ua" is an alias of "uk"; empty or unknown input gives "en".
TEST(NormalizeUiLanguage, MapsThePagesNamesAndCodes) {
  struct Case {
    const char* value;
    const char* code;
  } cases[] = {
      {"ru", "ru"},         {"Русский", "ru"}, {" ru\t", "ru"}, {"RU", "ru"},        {"russian", "ru"},
      {"uk", "uk"},         {"ua", "uk"},      {"UA", "uk"},    {"\u00a0UA ", "uk"}, {"Українська", "uk"},
      {"українська", "uk"}, {"Ua", "uk"},      {"en", "en"},    {"English", "en"},   {"ENGLISH", "en"},
      {"es", "es"},         {"el", "el"},      {"pt", "pt"},    {"", "en"},          {"xx", "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_ui_language(c.value), c.code) << c.value;
}

}  // namespace
}  // namespace launcher
