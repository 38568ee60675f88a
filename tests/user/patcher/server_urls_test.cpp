/*
 * Pins down the exact text of the URLs built for update files, manifests and pointers. Joining and
 * segment encoding are tested alone first, then through the functions that pick a base for an
 * entry or list candidate addresses in order. Only strings are compared; nothing is downloaded.
 */
#include "user/patcher/server_urls.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

// Slashes are trimmed only where the two parts meet, so exactly one is put between them, and an
// empty base still gets it.
TEST(ServerUrls, JoinUrl) {
  struct Case {
    std::string base, rel, out;
  } cases[] = {
      {"https://h/b", "game/x", "https://h/b/game/x"},
      {"https://h/b///", "///game/x", "https://h/b/game/x"},
      {"https://h/b", "dir\\sub\\x.bin", "https://h/b/dir/sub/x.bin"},
      // The leading '/' goes before '\' becomes '/': a leading '\' stays as a second '/'.
      {"https://h/b", "\\x", "https://h/b//x"},
      {"", "x", "/x"},
      {" https://h/b ", " x y ", " https://h/b / x y "},  // neither trimmed nor encoded
  };
  for (const auto& c : cases) EXPECT_EQ(join_url(c.base, c.rel), c.out) << c.base << " + " << c.rel;
}

// Letters, digits and "-._~" stay; each other byte becomes "%" and two upper-case hex digits, so a
// two-byte letter gives two groups. "/" is encoded too, so a path must be split into segments
// before this call.
TEST(ServerUrls, EncodePathSegment) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Az09-._~", "Az09-._~"},
      {"a b", "a%20b"},
      {"#?%/\\+&=:", "%23%3F%25%2F%5C%2B%26%3D%3A"},
      {"\xD0\x98\xD0\xB3\xD1\x80\xD0\xB0", "%D0%98%D0%B3%D1%80%D0%B0"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
}

TEST(ServerUrls, EntryDownloadUrl) {
  auto entry = [](std::string path, std::optional<std::string> override_url = std::nullopt) {
    FileEntry e;
    e.path = std::move(path);
    e.url_override = std::move(override_url);
    return e;
  };
  // The order of choice is the entry's override, then base_url, then the source with "/game"
  // added. An override is trimmed but not encoded. Otherwise "\" becomes "/" before the split, and
  // empty segments are kept, as "a//b" shows.
  struct Case {
    std::string source, base_url;
    FileEntry entry;
    std::string out;
  } cases[] = {
      {"https://h/r//", "", entry("data\\my file.pak"), "https://h/r/game/data/my%20file.pak"},
      {"https://h/r", "", entry("a//b"), "https://h/r/game/a//b"},
      {"https://h/r", "", entry("x#1?.bin"), "https://h/r/game/x%231%3F.bin"},
      {"https://h/r", "", entry("100%.txt"), "https://h/r/game/100%25.txt"},
      {"https://h/r", "", entry("a.bin", " https://o/a.bin \n"), "https://o/a.bin"},
      // A blank override counts as absent; then base_url rules, with each segment encoded.
      {"https://h/r", "https://cdn/d/", entry("sub\\a b#.bin", "   "), "https://cdn/d/sub/a%20b%23.bin"},
      {"https://h/r", " https://cdn/d", entry("/a.bin"), " https://cdn/d/a.bin"},  // stored base, untrimmed
      {"https://h/r", "  ", entry("a.bin"), "https://h/r/game/a.bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_download_url(c.source, c.base_url, c.entry), c.out) << c.entry.path;
}

TEST(ServerUrls, ManifestAndPointerLocations) {
  // Spaces around the source are dropped here, and the location under "game/" comes before the one
  // at the root.
  auto pairs = manifest_url_candidates(" https://h/r/ ");
  EXPECT_EQ(pairs[0].manifest, "https://h/r/game/manifest.json");
  EXPECT_EQ(pairs[0].signature, "https://h/r/game/manifest.sig");
  EXPECT_EQ(pairs[1].manifest, "https://h/r/manifest.json");
  EXPECT_EQ(pairs[1].signature, "https://h/r/manifest.sig");

  auto pointers = pointer_url_candidates("https://h/r");
  EXPECT_EQ(pointers[0], "https://h/r/game/current.json");
  EXPECT_EQ(pointers[1], "https://h/r/current.json");

  // Three candidates are expected in this order: the URL as given, the same with "?h=" and the
  // digest, and the other folder. The last one drops a single leading "game/" or adds it if
  // absent, so "game/game/x" becomes "game/x". The digest is trimmed but keeps its letter case,
  // and an empty one still leaves "?h=".
  struct Case {
    std::string url, digest;
    std::vector<std::string> out;
  } cases[] = {
      {"/game/manifests/1.json",
       "ABC ",
       {"https://h/r/game/manifests/1.json", "https://h/r/game/manifests/1.json?h=ABC",
        "https://h/r/manifests/1.json"}},
      {"manifests/1.json",
       "abc",
       {"https://h/r/manifests/1.json", "https://h/r/manifests/1.json?h=abc", "https://h/r/game/manifests/1.json"}},
      {"game/", "", {"https://h/r/game/", "https://h/r/game/?h=", "https://h/r/"}},
      {"", "", {"https://h/r/", "https://h/r/?h=", "https://h/r/game/"}},
      {"game/game/x", "", {"https://h/r/game/game/x", "https://h/r/game/game/x?h=", "https://h/r/game/x"}},
      {"game//x", "h", {"https://h/r/game//x", "https://h/r/game//x?h=h", "https://h/r/x"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pointer_manifest_url_candidates("https://h/r/", c.url, c.digest), c.out) << c.url;
}

}  // namespace
}  // namespace launcher
