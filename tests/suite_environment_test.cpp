// The environment every test runs in under ctest: a home folder of the build's own, and none of
// the per-user folders of whoever runs the suite, so that a test that writes into a per-user folder
// writes into that home, where `test_home_untouched` sees it.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(SuiteEnvironment, NoPerUserFolderOfWhoeverRunsTheSuiteReachesATest) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || std::filesystem::path(home) != std::filesystem::path(LAUNCHER_TEST_HOME)) {
    GTEST_SKIP() << "not run by ctest (HOME is not " << LAUNCHER_TEST_HOME << ")";
  }
  for (const char* name :
       {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "APPDATA", "LOCALAPPDATA"}) {
    const char* value = std::getenv(name);
    EXPECT_EQ(value, nullptr) << name << "=" << value;
  }
}

}  // namespace
}  // namespace launcher
