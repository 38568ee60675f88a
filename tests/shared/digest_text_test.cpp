#include "shared/digest_text.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

const std::string kLower = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
const std::string kUpper = "AF1349B9F5F9A1A6A0404DEA36DCC9499BCB25C9ADC112B7CC9A93CAE41F3262";

TEST(DigestText, HexDigestShape) {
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
  EXPECT_FALSE(digest_equals(kLower, kLower.substr(1) + "0"));
  EXPECT_FALSE(digest_equals(kLower, kLower.substr(1)));
  EXPECT_FALSE(digest_equals("", ""));  // an empty expectation is met by nothing
}

TEST(DigestText, LowerHex) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex_lower(bytes, sizeof bytes), "000fa5ff");
  EXPECT_EQ(to_hex_lower(bytes, 0), "");
}

}  // namespace
}  // namespace launcher
