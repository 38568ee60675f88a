/*
 * Checks two text helpers with fixed inputs. redact_urls replaces a web address with one ellipsis
 * character, and error_status_text turns a raw error into a short translated status line. The
 * expected strings are written out, except where tr supplies them, so both the wording and the
 * exact cut length are pinned.
 */
#include <gtest/gtest.h>

#include <string>

#include "user/i18n/translation.hpp"
#include "user/window/error_status_text.hpp"
#include "user/window/redact_urls.hpp"

namespace launcher {
namespace {

// Joins whole pieces, so a two-byte letter repeated 83 times is 166 bytes but still 83 characters;
// n of 0 gives an empty string.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(RedactUrls, HidesEachAddressUpToAsciiWhiteSpace) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"no address here", "no address here"},
      {"get http://a.example/x?y=1 now", "get \u2026 now"},
      {"at the end https://a.example/f.pak", "at the end \u2026"},
      {"HTTP://A.EXAMPLE and Https://b stay", "HTTP://A.EXAMPLE and Https://b stay"},
      {"inside wordhttps://x.y/z,more next", "inside word\u2026 next"},
      {"two http://a and https://b/c.", "two \u2026 and \u2026"},
      {"tab\thttp://a\tb", "tab\t\u2026\tb"},
      {"lines https://a\r\nnext", "lines \u2026\r\nnext"},
      {"form https://a\fnext", "form \u2026\fnext"},
      {"vertical https://a\vstill the address tail", "vertical \u2026 the address tail"},
      {"nbsp http://a\u00A0b c", "nbsp \u2026 c"},
      {"http://", "\u2026"},
      {"http:/half and https:/ too", "http:/half and https:/ too"},
      {"\xFF bad http://x\xFE y", "\xFF bad \u2026 y"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_urls(c.in), c.out) << c.in;
}

TEST(ErrorStatusText, TrimsCollapsesAndWrapsInTheErrorText) {
  EXPECT_EQ(error_status_text("  Сбой\r\nсети:\t\t нет   ответа \n", "ru"), "Ошибка: Сбой сети: нет ответа");
  // Unlike in redact_urls, the no-break space and U+2003 count as white space here, so the pair
  // collapses to one space.
  EXPECT_EQ(error_status_text("a\u00A0\u2003b\r\rc", "en"), "Error: a b c");
  EXPECT_EQ(error_status_text("plain", "en"), tr("en", "statusError", {{"error", "plain"}}));
}

TEST(ErrorStatusText, BlankGivesUnknownErrorAlone) {
  EXPECT_EQ(error_status_text("", "en"), "Unknown error");
  EXPECT_EQ(error_status_text(" \r\n\t\u00A0", "en"), "Unknown error");
  EXPECT_EQ(error_status_text("", "ru"), tr("ru", "unknownError"));
}

// The limit applies to the error text alone, without the "Error: " prefix. The ellipsis takes the
// place of the 84th character, so a cut text is again 84 long.
TEST(ErrorStatusText, CutsAfter84CharactersCountedOnWholeSequences) {
  // 84 characters stay whole; from 85 on, 83 are kept and "…" is added.
  EXPECT_EQ(error_status_text(repeat("a", 84), "en"), "Error: " + repeat("a", 84));
  EXPECT_EQ(error_status_text(repeat("a", 85), "en"), "Error: " + repeat("a", 83) + "\u2026");
  // 200 two-byte letters: 83 letters, never half of one.
  EXPECT_EQ(error_status_text(repeat("я", 200), "en"), "Error: " + repeat("я", 83) + "\u2026");
  // A three-byte and a four-byte character right at the cut.
  EXPECT_EQ(error_status_text(repeat("a", 82) + "€" + repeat("b", 10), "en"), "Error: " + repeat("a", 82) + "€\u2026");
  // The first emoji is character 83 and stays; the second is dropped whole.
  EXPECT_EQ(error_status_text(repeat("a", 82) + "😀" + "😀" + repeat("b", 10), "en"),
            "Error: " + repeat("a", 82) + "😀\u2026");
  // A collapsed run counts as the one space it becomes.
  EXPECT_EQ(error_status_text(repeat("a", 40) + "\r\n\r\n    " + repeat("b", 43), "en"),
            "Error: " + repeat("a", 40) + " " + repeat("b", 43));
  // A stray byte is one character of its own and is never merged with its neighbours.
  EXPECT_EQ(error_status_text(repeat("a", 82) + "\xC3" + repeat("b", 10), "en"),
            "Error: " + repeat("a", 82) + "\xC3\u2026");
}

}  // namespace
}  // namespace launcher
