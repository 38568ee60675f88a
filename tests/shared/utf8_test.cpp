/*
 * Tests is_valid_utf8 against a second, plainly written decoder. A fixed table first checks both
 * against known answers; after that the decoder serves as the reference for generated texts, where
 * a sequence is moved through runs of ASCII or bytes are drawn at random. A change to the decoder
 * therefore changes what the later tests demand.
 */
#include "shared/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace launcher {
namespace {

using namespace std::string_literals;

// The rules written out as a decoder: the code point of every sequence, checked for its range.
bool well_formed(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t c = b(i);
    size_t len = 0;
    uint32_t cp = 0;
    // The high bits of the first byte give the length of the sequence, and its remaining bits
    // start the code point.
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // 0x80 to 0xBF can only continue a sequence, and 0xF8 and above start none.
      return false;
    }
    // Checked before the loop below, which would otherwise read past the end of a cut sequence.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: D0 9F gives 0x10, then 0x10 << 6 | 0x1F = 0x41F.
      cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Indexed by length: the smallest code point that needs that many bytes. C0 AF decodes to
    // 0x2F, below 0x80, so it is overlong.
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

TEST(Utf8, RefusesOverlongFormsSurrogatesAndValuesPastTheLast) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain text", true},
      {"\xD0\x9F\xD1\x80\xD0\xB8", true},        // Cyrillic
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", true},    // U+20AC, U+1F600
      {"\xF4\x8F\xBF\xBF", true},                 // U+10FFFF
      {"\xF4\x90\x80\x80", false},                // past U+10FFFF
      {"\xC0\xAF", false},                        // overlong "/"
      {"\xE0\x80\xAF", false},                    // overlong
      {"\xF0\x80\x80\xAF", false},                // overlong
      {"\xED\xA0\x80", false},                    // U+D800
      {"\xED\x9F\xBF", true},                     // U+D7FF
      {"\x80", false},                            // a continuation alone
      {"\xD0", false},                            // cut at the end
      {"\xE2\x82", false},
      {"\xFF", false},
      {"\0"s, true},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(is_valid_utf8(text), valid) << ::testing::PrintToString(text);
    EXPECT_EQ(well_formed(text), valid) << ::testing::PrintToString(text);
  }
}

// Long runs of ASCII with one sequence, good or bad, at every place around them: the ends of runs
// are where a reader that takes several bytes at once goes wrong.
TEST(Utf8, FindsASequenceAnywhereInALongText) {
  const std::string sequences[] = {"\xD0\x9F", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80", "\xD0",
                                   "\xE2\x82", "\xC0\xAF",     "\xED\xA0\x80",     "\xFF", "\xF4\x90\x80\x80"};
  // The lengths sit on and beside multiples of 8, 16 and 32, the usual widths of block reads.
  for (size_t length : {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 64, 100}) {
    for (size_t at = 0; at <= length; ++at) {
      for (const auto& seq : sequences) {
        std::string text(length, 'a');
        // When at equals length the sequence ends the text, so a cut one has nothing after it.
        text.insert(at, seq);
        EXPECT_EQ(is_valid_utf8(text), well_formed(text)) << length << " " << at << " " << ::testing::PrintToString(seq);
      }
    }
  }
}

TEST(Utf8, AgreesWithTheDecoderOnRandomBytes) {
  // The fixed seed makes a failing text come up again on the next run.
  std::mt19937 random(20240611);
  // Mostly bytes at the edges of the UTF-8 ranges, which make near-valid sequences far more often
  // than uniform bytes would.
  const std::vector<uint8_t> pool = {'a', 'z', '"', 0x00, 0x7F, 0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xA0, 0xED,
                                     0x9F, 0xEF, 0xF0, 0x90, 0xF4, 0x8F, 0xF5, 0xFF, 0xD0, 0x9F, 0xE2, 0x82, 0xAC};
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const size_t length = random() % 48;
    const bool mostly_ascii = random() % 2 == 0;
    for (size_t i = 0; i < length; ++i) {
      // In a mostly ASCII text about one byte in eight comes from the pool; otherwise all of them
      // do.
      text += mostly_ascii && random() % 8 != 0 ? static_cast<char>('a' + random() % 26)
                                                : static_cast<char>(pool[random() % pool.size()]);
    }
    ASSERT_EQ(is_valid_utf8(text), well_formed(text)) << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace launcher
