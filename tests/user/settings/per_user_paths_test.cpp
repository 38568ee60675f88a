/*
 * Checks which folder each per-user file or cache goes to under a given environment. Settings and
 * seen items need the roaming folder, the chunk cache needs the local one, and the file state
 * cache prefers local but accepts roaming. With only HOME set, .config takes the roaming part and
 * .local/share the local part. Just path strings are compared; the test creates no files.
 */
#include "user/settings/per_user_paths.hpp"

#include <gtest/gtest.h>

#include "support/env_map.hpp"

namespace launcher {
namespace {

using testing::env_from;

TEST(PerUserPaths, EachFileInItsFolderWithFallbacks) {
  struct Case {
    const char* what;
    std::map<std::string, std::string, std::less<>> env;
    // An empty optional means that no folder fits and the function must return no path.
    std::optional<std::string> settings, seen, cache, chunks;
  } cases[] = {
      {"both folders",
       {{"APPDATA", "/r"}, {"LOCALAPPDATA", "/l"}},
       "/r/KorvexLauncher/launcher_settings.toml",
       "/r/KorvexLauncher/feed_seen.json",
       "/l/KorvexLauncher/file_state_cache.json",
       "/l/KorvexLauncher/cas"},
      {"roaming only: the cache falls back to it, the chunk cache does not",
       {{"APPDATA", "/r"}},
       "/r/KorvexLauncher/launcher_settings.toml",
       "/r/KorvexLauncher/feed_seen.json",
       "/r/KorvexLauncher/file_state_cache.json",
       std::nullopt},
      {"local only: settings and seen items have none",
       {{"LOCALAPPDATA", "/l"}},
       std::nullopt,
       std::nullopt,
       "/l/KorvexLauncher/file_state_cache.json",
       "/l/KorvexLauncher/cas"},
      {"nothing", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"Linux folders",
       {{"HOME", "/home/p"}},
       "/home/p/.config/KorvexLauncher/launcher_settings.toml",
       "/home/p/.config/KorvexLauncher/feed_seen.json",
       "/home/p/.local/share/KorvexLauncher/file_state_cache.json",
       "/home/p/.local/share/KorvexLauncher/cas"},
  };
  for (const auto& c : cases) {
    auto env = env_from(c.env);
    // Turns a path into text but keeps "no path" apart from an empty path. The explicit optional
    // is needed because a plain string and nullopt share no common type for the conditional
    // operator.
    auto str = [](const std::optional<std::filesystem::path>& p) {
      return p ? std::optional<std::string>(p->string()) : std::nullopt;
    };
    EXPECT_EQ(str(launcher_settings_path(env)), c.settings) << c.what;
    EXPECT_EQ(str(feed_seen_path(env)), c.seen) << c.what;
    EXPECT_EQ(str(file_state_cache_path(env)), c.cache) << c.what;
    EXPECT_EQ(str(chunk_cache_dir(env)), c.chunks) << c.what;
  }
}

}  // namespace
}  // namespace launcher
