/*
 * Checks which label is shown for an update source: a matching mirror's name, the host, a
 * translated word for local or unknown sources, or the refused URL itself, shortened if long.
 */
#include "user/patcher/update_source_label.hpp"

#include <gtest/gtest.h>

#include "user/i18n/translation.hpp"

namespace launcher {
namespace {

using Entries = std::vector<UpdateMirrorEntry>;

TEST(UpdateSourceLabel, FollowsTheFirstRuleThatApplies) {
  const Entries mirrors = {{"  ", "https://blank.example/x"}, {"Server EU", "https://CDN.Example:8443/rel"},
                           {"Blank later", "https://blank.example/x/"}};
  // 60 bytes whose last 47 bytes start inside the two-byte letter "й".
  std::string long_url = "file://host/" "й" + std::string(46, 'b');
  // The prefix takes 12 bytes and "й" bytes 12 and 13, so the last 47 bytes would begin at 13,
  // inside the letter. The cut moves on to 14, leaving "…" and 46 letters.
  ASSERT_EQ(long_url.size(), 60U);
  std::string url48 = "file://otherhost/" + std::string(31, 'c');
  // 17 + 31 bytes: at this length nothing is cut yet.
  ASSERT_EQ(url48.size(), 48U);
  struct Case {
    const char* what;
    std::string source;
    std::string expected;
  } cases[] = {
      {"host lower-cased without port or path", "https://CDN.Example:8443/other/path", "cdn.example"},
      {"matching named entry", "https://CDN.Example:8443/rel/", "Server EU"},
      {"blank name passed over, next match named", "https://blank.example/x", "Blank later"},
      {"spaces only", "   ", tr("en", "launcherUpdateSourceUnknown")},
      {"plain folder", "/srv/updates", tr("en", "launcherUpdateSourceLocalLabel")},
      {"IPv6 host", "http://[::1]:8080/r", "[::1]"},
      // libcurl 7.88 cannot give the ASCII form of an international name; it writes it as given.
      {"international name", "https://bücher.example/r", "bücher.example"},
      {"refused file URL of 48 bytes shown whole", url48, url48},
      {"refused long file URL cut on a character boundary", long_url, "…" + long_url.substr(14)},
  };
  for (const auto& c : cases) EXPECT_EQ(update_source_label("en", c.source, mirrors), c.expected) << c.what;
  EXPECT_EQ(update_source_label("ru", "/srv/x", {}), tr("ru", "launcherUpdateSourceLocalLabel"));
}

}  // namespace
}  // namespace launcher
