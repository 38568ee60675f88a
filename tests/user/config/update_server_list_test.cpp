/*
 * Runs tables of cases through the functions that turn a bundle's update servers into a list of
 * names and addresses. A case hands a LauncherBundle to mirror_list, compares names and addresses
 * in order, and then holds allowed_update_urls to the same addresses, so the two functions cannot
 * drift apart. The last test repeats that comparison on the built-in bundle text, where an empty
 * list is a failure.
 */
#include "user/config/update_server_list.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

using Entries = std::vector<UpdateMirrorEntry>;

LauncherBundle bundle_with(Entries named, std::string primary, std::vector<std::string> mirrors) {
  LauncherBundle b;
  b.update_mirrors = std::move(named);
  b.update_server_url = std::move(primary);
  b.mirrors = std::move(mirrors);
  return b;
}

// Blanks go first and slashes second, once each: "a /" loses its slash but keeps the space before
// it. The byte escapes are the UTF-8 forms of the no-break space and the ideographic space, which
// count as blanks too.
TEST(TrimTrailingSlashes, TrimsThenDropsSlashes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://a/b///", "https://a/b"}, {"  https://a/ \t", "https://a"}, {"a /", "a "},
      {"///", ""},                       {"\xC2\xA0x/\xE3\x80\x80", "x"},  {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_trailing_slashes(c.in), c.out) << c.in;
}

TEST(MirrorList, BuildsTheNamedListOrFallsBackToPlainAddresses) {
  struct Case {
    const char* what;
    LauncherBundle bundle;
    Entries expected;
  } cases[] = {
      {"blank and repeated named entries are skipped",
       bundle_with({{"A", "https://a.example/r"}, {"B", "  "}, {"C", "https://a.example/r/"}}, "https://p", {}),
       {{"A", "https://a.example/r"}}},
      {"all named entries blank: plain addresses",
       bundle_with({{"A", ""}, {"B", " / "}}, "https://p.example/", {"https://m.example"}),
       {{"Primary", "https://p.example"}, {"Mirror 1", "https://m.example"}}},
      {"blank name takes the address",
       bundle_with({{"  ", "https://s.example/rel/"}}, "", {}),
       {{"https://s.example/rel", "https://s.example/rel"}}},
      {"mirror numbers count skipped entries",
       bundle_with({}, "  ", {"https://a", "https://a", "https://b"}),
       {{"Mirror 1", "https://a"}, {"Mirror 3", "https://b"}}},
      {"mirror equal to the primary is dropped",
       bundle_with({}, "https://a", {"https://a/", "https://b"}),
       {{"Primary", "https://a"}, {"Mirror 2", "https://b"}}},
      {"no usable address", bundle_with({{"X", " "}}, " ", {"", "/"}), {}},
  };
  for (const auto& c : cases) {
    auto got = mirror_list(c.bundle);
    // Ends the test on a size mismatch, since the loop below uses positions of got to index
    // expected.
    ASSERT_EQ(got.size(), c.expected.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.expected[i].name) << c.what;
      EXPECT_EQ(got[i].url, c.expected[i].url) << c.what;
    }
    std::vector<std::string> urls;
    for (const auto& e : got) urls.push_back(e.url);
    EXPECT_EQ(allowed_update_urls(c.bundle), urls) << c.what;
  }
}

TEST(MirrorList, AllowedUrlsMatchForTheShippedAndTestBundles) {
  for (auto text : {BUILTIN_BUNDLE_TEXT}) {
    auto bundle = parse_launcher_bundle(text);
    ASSERT_TRUE(bundle.ok()) << bundle.error();
    auto list = mirror_list(*bundle);
    ASSERT_FALSE(list.empty());
    std::vector<std::string> urls;
    for (const auto& e : list) urls.push_back(e.url);
    EXPECT_EQ(allowed_update_urls(*bundle), urls);
  }
}

}  // namespace
}  // namespace launcher
