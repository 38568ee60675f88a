/*
 * Checks how the start values of the settings are formed: the download count is limited, the
 * language comes from the locale name, and a settings file then replaces both. The environment is
 * handed in as a map, so the machine's own variables do not matter.
 */
#include "user/app/startup_settings.hpp"

#include <gtest/gtest.h>

#include "support/env_map.hpp"
#include "support/process_runner.hpp"

namespace launcher {
namespace {

TEST(StartupSettings, ParallelDownloadsDefaultIsLimited) {
  NetworkConfig n;
  // Both ends are clamped: 0 rises to 1 and 50 drops to 20.
  for (auto [in, out] : {std::pair<uint64_t, uint64_t>{0, 1}, {1, 1}, {4, 4}, {20, 20}, {50, 20}}) {
    n.max_parallel_downloads = in;
    EXPECT_EQ(default_parallel_downloads(n), out) << in;
  }
}

TEST(StartupSettings, LanguageFromTheLocaleName) {
  // Matching is case-sensitive: "RU" falls back to English, as do the too-short "r" and "".
  const std::pair<const char*, const char*> cases[] = {
      {"ru-RU", "ru"}, {"uk-UA", "uk"}, {"be-BY", "en"}, {"RU", "en"}, {"r", "en"}, {"", "en"}, {"ru", "ru"},
  };
  for (auto [locale, language] : cases) EXPECT_EQ(default_language_for_locale(locale), language) << locale;
}

TEST(StartupSettings, FileReplacesTheStartValue) {
  testing::TempDir dir;
  auto env = testing::env_from({{"APPDATA", (dir / "roaming").string()}, {"LANG", "uk_UA.UTF-8"}});
  Config config = default_config();
  config.network.max_parallel_downloads = 0;

  LauncherSettings start = startup_settings(config, env);
  EXPECT_EQ(start, (LauncherSettings{1, true, "uk", ""}));

  testing::write_file(dir / "roaming" / "KorvexLauncher" / "launcher_settings.toml",
                      "max_parallel_downloads = 7\ncache_in_appdata = false\nlanguage = \"ru\"\n"
                      "preferred_update_server_url = \" https://a \"\n");
  // The URL is trimmed on reading.
  EXPECT_EQ(startup_settings(config, env), (LauncherSettings{7, false, "ru", "https://a"}));
}

}  // namespace
}  // namespace launcher
