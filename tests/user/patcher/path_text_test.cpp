/*
 * Pins down how path text is read under Windows and POSIX rules: how long a drive or share prefix
 * is, whether a path is absolute, and how one name is appended. The style is an argument, so both
 * sets of rules run in one build.
 */
#include "user/patcher/path_text.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

// A prefix alone does not make a path absolute: "C:Games" has a prefix of 2 but no root. In
// "//server/share" the prefix is 2 + 6 + 1 + 5 = 14.
TEST(PathText, WindowsPrefixesAndAbsolutePaths) {
  struct Case {
    std::string path;
    size_t prefix;
    bool windows_absolute;
    bool posix_absolute;
  } cases[] = {
      {"C:\\Games", 2, true, false},
      {"c:/Games", 2, true, false},
      {"C:", 2, false, false},
      {"C:Games", 2, false, false},
      {"\\\\server\\share\\dir", 14, true, false},
      {"//server/share", 14, true, true},
      {"\\\\server", 0, false, false},  // a share needs both names
      {"\\\\?\\C:\\x", 6, true, false},
      {"\\\\?\\UNC\\srv\\sh\\x", 14, true, false},
      {"\\\\.\\COM1", 8, true, false},
      {"\\Games", 0, false, false},
      {"/usr/share", 0, false, true},
      {"Games\\x", 0, false, false},
      {"1:\\x", 0, false, false},
      {"", 0, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_prefix_length(c.path), c.prefix) << c.path;
    EXPECT_EQ(is_absolute_path(c.path, PathStyle::Windows), c.windows_absolute) << c.path;
    EXPECT_EQ(is_absolute_path(c.path, PathStyle::Posix), c.posix_absolute) << c.path;
  }
}

// A bare "C:" gets no separator, because "C:\\x" would name the drive's root instead of its
// current folder.
TEST(PathText, AppendsPlainNames) {
  struct Case {
    std::string base;
    PathStyle style;
    std::string out;
  } cases[] = {
      {"C:\\Games", PathStyle::Windows, "C:\\Games\\x"},
      {"C:\\Games\\", PathStyle::Windows, "C:\\Games\\x"},
      {"C:/Games/", PathStyle::Windows, "C:/Games/x"},
      {"C:", PathStyle::Windows, "C:x"},
      {"", PathStyle::Windows, "x"},
      {"/srv/upd", PathStyle::Posix, "/srv/upd/x"},
      {"/srv/upd/", PathStyle::Posix, "/srv/upd/x"},
      {"", PathStyle::Posix, "x"},
  };
  for (const auto& c : cases) {
    std::string p = c.base;
    append_path_name(p, "x", c.style);
    EXPECT_EQ(p, c.out) << c.base;
  }
}

}  // namespace
}  // namespace launcher
