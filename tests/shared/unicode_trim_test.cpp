#include "shared/unicode_trim.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(UnicodeTrim, TrimsExactlyTheWhiteSpaceProperty) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  abc\t\r\n", "abc"},
      {"\xC2\xA0" "abc" "\xC2\xA0", "abc"},          // NBSP
      {"\xE3\x80\x80" "abc" "\xE3\x80\x80", "abc"},  // U+3000
      {"\xE2\x80\x8B" "abc", "\xE2\x80\x8B" "abc"},  // U+200B is not White_Space
      {"\xC2\x85x\xE2\x80\xA8", "x"},                // NEL and LINE SEPARATOR
      {"\xE1\x9A\x80x\xE2\x80\xAF\xE2\x81\x9F", "x"},  // U+1680, U+202F, U+205F
      {"", ""},
      {" \xC2\xA0 ", ""},
      {"\xFF ", "\xFF"},  // invalid UTF-8 is never trimmed
      {"a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(UnicodeTrim, PropertyHasTwentyFiveCodePoints) {
  int n = 0;
  for (char32_t c = 0; c < 0x110000; ++c) n += is_unicode_white_space(c) ? 1 : 0;
  EXPECT_EQ(n, 25);
}

}  // namespace
}  // namespace launcher
