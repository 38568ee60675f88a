/*
 * These tests pin down how a page gets its nonce: the replacement on fixed strings, then the shape
 * and uniqueness of generated nonces, then both together on the embedded page.
 */
#include "user/window/page_document.hpp"

#include <gtest/gtest.h>

#include <set>

#include "shared/embedded_files.hpp"

namespace launcher {
namespace {

TEST(PageDocument, FillsEveryPlaceholder) {
  const std::string p(kPageNoncePlaceholder);
  // Two placeholders back to back check that the search resumes right after the one just replaced.
  EXPECT_EQ(page_with_nonce("a" + p + "b" + p + p, "N+/="), "aN+/=bN+/=N+/=");
  EXPECT_EQ(page_with_nonce("no placeholder", "N"), "no placeholder");
  EXPECT_EQ(page_with_nonce("", "N"), "");
  // A nonce that contains the placeholder is not expanded again.
  EXPECT_EQ(page_with_nonce(p + "|" + p, p + "x"), p + "x|" + p + "x");
}

TEST(PageDocument, FreshNoncesAreBase64OfSixteenRandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string nonce = fresh_page_nonce();
    // Sixteen bytes make five groups of three (20 characters) plus one byte left over (two
    // characters and "=="), so 24. The assert stops the test before substr(22) could throw on a
    // shorter string.
    ASSERT_EQ(nonce.size(), 24u);
    EXPECT_EQ(nonce.substr(22), "==");
    EXPECT_EQ(nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    seen.insert(nonce);
  }
  // The set drops duplicates, so a single repeated nonce would make it smaller than 64.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(PageDocument, TheBuiltInPageCarriesTheNonceInItsPolicyScriptAndStyle) {
  const std::string_view page = embedded::frontend_page_html;
  const std::string p(kPageNoncePlaceholder);
  EXPECT_NE(page.find("script-src 'nonce-" + p + "'"), std::string_view::npos);
  EXPECT_NE(page.find("<script nonce=\"" + p + "\">"), std::string_view::npos);
  EXPECT_NE(page.find("<style nonce=\"" + p + "\">"), std::string_view::npos);
  std::string filled = page_with_fresh_nonce(page);
  EXPECT_EQ(filled.find(p), std::string::npos);
  // Each replacement changes the length by 24 minus the placeholder's length, so a placeholder
  // added to or removed from the page means changing the 4. With a placeholder longer than 24 the
  // unsigned difference wraps, yet the sum still comes out right.
  EXPECT_EQ(filled.size(), page.size() + 4 * (24 - p.size()));
}

}  // namespace
}  // namespace launcher
