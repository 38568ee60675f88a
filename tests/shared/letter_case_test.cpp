/*
 * Checks lowering of UTF-8 text, for letters of up to two bytes and for ASCII letters alone.
 */
#include "shared/letter_case.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(LetterCase, LowersLettersOfEveryTwoByteScript) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The sign × lies among the Latin capitals but has no lower form, so it must stay as it is.
  const Case cases[] = {
      {"ABC xyz 09", "abc xyz 09"},
      {"АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ", "абвгдежзийклмнопрстуфхцчшщъыьэюя"},
      {"ЁЖИК Ёлка", "ёжик ёлка"},
      {"ЄІЇЎЂ Ґ", "єіїўђ ґ"},
      {"ÀÉÎÕÜÞ ×", "àéîõüþ ×"},
      {"ĀĂĄŁŃŽŸ", "āăąłńžÿ"},
      {"ΣΑΛΑΤ Ά Ώ", "σαλατ ά ώ"},
      {"ԱԲԳ", "աբգ"},
      {"уже строчные ß", "уже строчные ß"},
  };
  for (const Case& c : cases) EXPECT_EQ(lower_letters(c.in), c.out) << c.in;
}

TEST(LetterCase, LeavesBrokenUtf8AndLongerLettersAlone) {
  EXPECT_EQ(lower_letters("\xd0"), "\xd0");
  // Z cannot continue the sequence begun by D0, so the lone byte is kept and Z is still lowered.
  EXPECT_EQ(lower_letters("A\xd0Z"), "a\xd0z");
  EXPECT_EQ(lower_letters("\xff\xfe"), "\xff\xfe");
  EXPECT_EQ(lower_letters("\xe2\x84\xaa"), "\xe2\x84\xaa");  // KELVIN SIGN, three bytes
}

TEST(LetterCase, AsciiLoweringKeepsOtherLetters) { EXPECT_EQ(lower_ascii("HTTP 404 ОШИБКА Ä"), "http 404 ОШИБКА Ä"); }

}  // namespace
}  // namespace launcher
