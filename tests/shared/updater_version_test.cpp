/*
 * Pins down how updater versions are compared and how the version document is parsed. Comparison
 * works on dot-separated components, each read as a number that falls back to 0 when malformed, so
 * no version text is ever refused. The document parser is strict instead: it takes an object or an
 * array and reports missing, repeated or wrongly typed fields as errors.
 */
#include "shared/updater_version.hpp"

#include <gtest/gtest.h>

#include "support/printers.hpp"

namespace launcher {
namespace {

// A component is an optional single plus sign followed by ASCII digits up to its end. Anything
// else makes the whole component 0, so "3-beta" gives 0 and not 3. Leading zeros do not count
// towards overflow, while a value past the 64-bit maximum gives 0 and is not clamped.
TEST(UpdaterVersion, ComponentNumbers) {
  struct Case {
    const char* component;
    uint64_t value;
  } cases[] = {
      {"", 0},
      {"0", 0},
      {"7", 7},
      {"007", 7},
      {"+2", 2},
      {"+", 0},
      {"-", 0},
      {"-1", 0},
      {"++1", 0},
      {"+-1", 0},
      {"3-beta", 0},
      {"v2", 0},
      {" 1", 0},
      {"1 ", 0},
      {"1a", 0},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 0},
      {"99999999999999999999999", 0},
      {"0000000000000000000000000001", 1},
      {"\xD9\xA1", 0},  // ARABIC-INDIC DIGIT ONE is not an ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_components(c.component), c.value) << '"' << c.component << '"';
}

// Components are compared as numbers from the left, and the shorter version is treated as if
// padded with zeros. "1.10" beats "1.9" because 10 > 9, and "1..2" equals "1.0.2" because the
// empty middle component reads as 0.
TEST(UpdaterVersion, Order) {
  struct Case {
    const char* a;
    const char* b;
    bool a_newer;
    bool b_newer;
  } cases[] = {
      {"1.2", "1.2.0", false, false},
      {"1.2", "1.2", false, false},
      {"1.10", "1.9", true, false},
      {"2.0", "1.99.99", true, false},
      {"1.2.3-beta", "1.2.3", false, true},  // reads as 1.2.0
      {"1.2.3-beta", "1.2", false, false},
      {"v2.0", "0.0", false, false},  // reads as 0.0
      {"v2.0", "0.1", false, true},
      {"+1.+2", "1.2", false, false},
      {"-1.2", "0.2", false, false},  // reads as 0.2
      {"-1.2", "0.1", true, false},
      {"007", "7", false, false},
      {"18446744073709551616.1", "0.2", false, true},  // the overflowing component reads as 0
      {"18446744073709551615", "18446744073709551614", true, false},
      {"1..2", "1.0.2", false, false},
      {"1..2", "1.0.1", true, false},
      {"1.2.", "1.2.0", false, false},
      {" 1.2", "0.2", false, false},  // a leading blank spoils the first component
      {"", "0", false, false},
      {"", "0.0.1", false, true},
      {"1.0.0.0.1", "1", true, false},
  };
  // Each pair is asked both ways round, since two false answers are what shows that the versions
  // are equal.
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer_version(c.a, c.b), c.a_newer) << c.a << " vs " << c.b;
    EXPECT_EQ(is_newer_version(c.b, c.a), c.b_newer) << c.b << " vs " << c.a;
  }
}

// Blanks around the document and unknown fields are accepted, and the order of the fields is free.
// Of the five known fields only source_base_url may be left out, and it is then empty.
TEST(UpdaterVersion, ObjectForm) {
  auto r = parse_updater_version_info(
      " {\"version\": \"1.0.30\", \"url\": \"updater/Launcher.exe\", \"sha256\": \"ab\", "
      "\"changelog\": \"Fixes\", \"extra\": [1, {\"x\": null}]}\n\t");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (UpdaterVersionInfo{"1.0.30", "updater/Launcher.exe", "ab", "Fixes", ""}));

  auto full = parse_updater_version_info(
      R"({"source_base_url": "https://x", "changelog": "", "sha256": "", "url": "", "version": "2"})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->source_base_url, "https://x");

  // Null is not taken as an absent or empty string, and an optional field must still have the
  // right type when present. A byte order mark, trailing content and an unclosed object are syntax
  // errors, recognised here by the position in their message.
  struct Case {
    std::string text;
    const char* error_part;
  } refused[] = {
      {R"({"version": "1", "url": "", "sha256": ""})", "missing field `changelog`"},
      {R"({"url": "", "sha256": ""})", "missing field `version`"},
      {R"({"version": "1", "version": "2", "url": "", "sha256": "", "changelog": ""})", "duplicate field `version`"},
      {R"({"version": 1, "url": "", "sha256": "", "changelog": ""})", "invalid type"},
      {R"({"version": "1", "url": null, "sha256": "", "changelog": ""})", "invalid type"},
      {R"({"version": "1", "url": "", "sha256": "", "changelog": "", "source_base_url": 5})", "invalid type"},
      {"\xEF\xBB\xBF{\"version\": \"1\", \"url\": \"\", \"sha256\": \"\", \"changelog\": \"\"}", "line 1"},
      {R"({"version": "1", "url": "", "sha256": "", "changelog": ""} {})", "line 1"},
      {R"({"version": "1", "url": "", "sha256": "", "changelog": "")", "line 1"},
      {"\"1.0\"", "invalid type"},
      {"", "line 1"},
  };
  for (const auto& c : refused) {
    auto bad = parse_updater_version_info(c.text);
    ASSERT_FALSE(bad.ok()) << c.text;
    EXPECT_NE(bad.error().find(c.error_part), std::string::npos) << c.text << " -> " << bad.error();
  }
}

// The array holds version, url, sha256, changelog and source_base_url in that order. The fifth may
// be missing, as in the object form.
TEST(UpdaterVersion, ArrayForm) {
  auto four = parse_updater_version_info(R"(["1.0.31", "", "0123", "New things"])");
  ASSERT_TRUE(four.ok()) << four.error();
  EXPECT_EQ(*four, (UpdaterVersionInfo{"1.0.31", "", "0123", "New things", ""}));

  auto five = parse_updater_version_info(R"(["1", "u", "s", "c", "https://src"])");
  ASSERT_TRUE(five.ok()) << five.error();
  EXPECT_EQ(five->source_base_url, "https://src");

  // Too few, none, too many, and a number where a string belongs.
  for (const char* text :
       {R"(["1", "u", "s"])", R"([])", R"(["1", "u", "s", "c", "b", "extra"])", R"(["1", "u", "s", 4])"}) {
    auto bad = parse_updater_version_info(text);
    EXPECT_FALSE(bad.ok()) << text;
  }
  // The message speaks of 5 elements, the full count, although 4 are enough.
  auto short_array = parse_updater_version_info(R"(["1", "u", "s"])");
  EXPECT_NE(short_array.error().find("invalid length 3, expected struct UpdaterVersionInfo with 5 elements"),
            std::string::npos)
      << short_array.error();
}

}  // namespace
}  // namespace launcher
