/*
 * Checks the digest helpers with one 64-digit sample in both letter cases and with texts cut from
 * it. The plain functions come first. The DigestText tests then build on them: a comparison of two
 * DigestText values has to give what digest_equals gives for the plain texts.
 */
#include "shared/digest_text.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

const std::string kLower = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
const std::string kUpper = "AF1349B9F5F9A1A6A0404DEA36DCC9499BCB25C9ADC112B7CC9A93CAE41F3262";

TEST(DigestText, HexDigestShape) {
  // Most of the refused texts keep the length of 64, such as "../" plus the last 61 digits, so
  // that the characters alone must cause the refusal.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {kLower, true},
      {kUpper, true},
      {kLower.substr(1), false},
      {kLower + "0", false},
      {"g" + kLower.substr(1), false},
      {" " + kLower.substr(1), false},
      {"../" + kLower.substr(3), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_hex_digest(c.text), c.ok) << c.text;
}

TEST(DigestText, ComparisonIgnoresAsciiCaseOnly) {
  EXPECT_TRUE(digest_equals(kLower, kUpper));
  EXPECT_TRUE(digest_equals(kLower, kLower));
  // Both sides have 64 digits here, so the lengths cannot decide. The next line drops to 63
  // digits.
  EXPECT_FALSE(digest_equals(kLower, kLower.substr(1) + "0"));
  EXPECT_FALSE(digest_equals(kLower, kLower.substr(1)));
  EXPECT_FALSE(digest_equals("", ""));  // an empty expectation is met by nothing
}

TEST(DigestText, LowerHex) {
  // 0x00 and 0x0f must keep their leading zero, while 0xa5 and 0xff show that the letters come out
  // in lower case.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex_lower(bytes, sizeof bytes), "000fa5ff");
  EXPECT_EQ(to_hex_lower(bytes, 0), "");
}

// A digest text reads back exactly as it was given, whichever way it is held; only 64 lowercase
// hexadecimal digits are held as bytes.
TEST(DigestText, KeepsEveryTextAsWritten) {
  // The upper-case sample counts as hex but is not held as bytes, because 32 bytes could not
  // record the case of its letters.
  struct Case {
    std::string text;
    bool bytes;
    bool hex;
  } cases[] = {
      {kLower, true, true},
      {kUpper, false, true},
      {"A" + kLower.substr(1), false, true},
      {kLower.substr(1), false, false},
      {kLower + "0", false, false},
      {"g" + kLower.substr(1), false, false},
      {"", false, false},
      {"b3", false, false},
      {std::string(200, 'x'), false, false},
  };
  for (const auto& c : cases) {
    const DigestText d(c.text);
    EXPECT_EQ(d.str(), c.text);
    EXPECT_EQ(d.size(), c.text.size()) << c.text;
    EXPECT_EQ(d.empty(), c.text.empty()) << c.text;
    EXPECT_EQ(d.bytes() != nullptr, c.bytes) << c.text;
    EXPECT_EQ(d.is_hex(), c.hex) << c.text;
    EXPECT_TRUE(d == c.text) << c.text;
    DigestText copy = d;
    // The move leaves `copy` in a moved-from state, which the assignment below needs; `d` stays
    // untouched as the reference.
    DigestText moved = std::move(copy);
    EXPECT_EQ(moved, d) << c.text;
    copy = moved;  // assigning to a moved-from value
    EXPECT_EQ(copy.str(), c.text);
    copy = copy;  // NOLINT: assigning to itself keeps the text
    EXPECT_EQ(copy.str(), c.text);
    copy.clear();
    EXPECT_TRUE(copy.empty());
  }
  // Unlike digest_equals, the operators on DigestText tell upper case from lower.
  EXPECT_NE(DigestText(kLower), DigestText(kUpper));
  EXPECT_NE(DigestText(kLower), DigestText());
}

// Digests compare as their texts do with digest_equals, whichever way each is held.
TEST(DigestText, ComparisonAcrossForms) {
  struct Case {
    std::string a, b;
  } cases[] = {
      {kLower, kLower}, {kLower, kUpper}, {kUpper, kUpper}, {kLower, kLower.substr(1) + "0"},
      {kLower, kLower.substr(1)}, {"", ""}, {"ab", "AB"}, {"", kLower},
  };
  for (const auto& c : cases) {
    // The string_view arguments make this the comparison of plain texts, which serves as the
    // expected value.
    const bool expected = digest_equals(std::string_view(c.a), std::string_view(c.b));
    EXPECT_EQ(digest_equals(DigestText(c.a), DigestText(c.b)), expected) << c.a << " " << c.b;
    EXPECT_EQ(digest_equals(c.a, DigestText(c.b)), expected) << c.a << " " << c.b;
    // With the roles swapped, each text of the pair is tried both as plain text and as a
    // DigestText.
    EXPECT_EQ(digest_equals(c.b, DigestText(c.a)), expected) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace launcher
