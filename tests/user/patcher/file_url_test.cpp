/*
 * Runs a table of file URLs through one parse and two conversions, so a single row fixes what the
 * same URL means under Windows and POSIX rules. A row expected to fail ends at the parse check.
 * The other rows go on to compare both conversions, and failure messages carry the URL to identify
 * the row.
 */
#include "user/patcher/file_url.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

// What a file URL names as a Windows path and as a POSIX path ("-" for none, "!" for a parse
// failure).
TEST(FileUrl, NamesPaths) {
  struct Case {
    std::string url, windows, posix;
  } cases[] = {
      {"file:///C:/Games/Updates", "C:\\Games\\Updates", "/C:/Games/Updates"},
      {"file:///C:/Games/Updates/", "C:\\Games\\Updates\\", "/C:/Games/Updates/"},
      {"file:///c|/Games", "c:\\Games", "/c:/Games"},
      {"file:///C%3A/Games", "C:\\Games", "/C:/Games"},
      {"file://C:/Games", "C:\\Games", "/C:/Games"},
      {"file:///C:/My%20Games/%D0%98", "C:\\My Games\\\xD0\x98", "/C:/My Games/\xD0\x98"},
      {"file:///C:/a/./b/../c", "C:\\a\\c", "/C:/a/c"},
      {"file:///C:/../../x", "C:\\x", "/C:/x"},
      {"file:///C:\\Games\\x", "C:\\Games\\x", "/C:/Games/x"},
      {"file:///C:/x?query#frag", "C:\\x", "/C:/x"},
      {"file:///srv/updates", "-", "/srv/updates"},
      {"file://localhost/srv/updates", "-", "/srv/updates"},
      {"file://LOCALHOST/srv", "-", "/srv"},
      {"file:///srv/a/%2e%2E/b", "-", "/srv/b"},
      {"file:///srv/%2F/x", "-", "/srv///x"},
      {"file:///srv/a%00b", "-", "-"},
      {"file:///", "-", "/"},
      {"file://server/share/dir", "\\\\server\\share\\dir", "-"},
      {"file://Server/share", "\\\\server\\share", "-"},
      {"file://[::1]/share", "\\\\[::1]\\share", "-"},
      {"file://exa mple/x", "!", "!"},
      {"file://host:80/x", "!", "!"},
      {"file://user@host/x", "!", "!"},
      {"file://[::1/x", "!", "!"},
      {"file://%zz/x", "!", "!"},
  };
  for (const auto& c : cases) {
    auto url = parse_file_url(c.url);
    // Only the windows column selects the failure case, so a rejected URL needs its "!" there.
    if (c.windows == "!") {
      EXPECT_FALSE(url.ok()) << c.url;
      continue;
    }
    // A fatal assertion, because the lines below dereference the result; a failure here also skips
    // the remaining rows.
    ASSERT_TRUE(url.ok()) << c.url << ": " << url.error();
    auto windows = file_url_to_path(*url, PathStyle::Windows);
    auto posix = file_url_to_path(*url, PathStyle::Posix);
    EXPECT_EQ(windows.value_or("-"), c.windows) << c.url;
    EXPECT_EQ(posix.value_or("-"), c.posix) << c.url;
  }
}

}  // namespace
}  // namespace launcher
