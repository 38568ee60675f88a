#include "user/i18n/format_size.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace launcher {
namespace {

struct SizeCase {
  uint64_t bytes;
  const char* text;
};

constexpr SizeCase SIZE_CASES[] = {
    {0, "0 B"},
    {1, "1 B"},
    {1023, "1023 B"},
    {1024, "1.00 KB"},
    {1152, "1.12 KB"},  // 1.125 exactly: the tie goes to the even digit
    {1536, "1.50 KB"},
    {1048575, "1024.00 KB"},
    {1048576, "1.00 MB"},
    {1572864, "1.50 MB"},
    {1073741823, "1024.00 MB"},
    {1073741824, "1.00 GB"},
    {5ull << 40, "5120.00 GB"},
    {18446744073709551615ull, "17179869184.00 GB"},
};

TEST(FormatSize, Edges) {
  for (const auto& c : SIZE_CASES) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

// Under a locale with a decimal comma the text keeps its point.
TEST(FormatSize, IgnoresTheProcessLocale) {
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "ru_RU.UTF-8") == nullptr) {
    GTEST_SKIP() << "locale ru_RU.UTF-8 is not installed";
  }
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.2f", 1.5);
  EXPECT_STREQ(probe, "1,50");  // the locale is really in force
  for (const auto& c : SIZE_CASES) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
}  // namespace launcher
