/*
 * Builds the settings used until the player's own are known: a limited download count from the
 * configuration and a language taken from the locale name. load_launcher_settings gets this start
 * value last, so the file's values can replace it.
 */
#include "user/app/startup_settings.hpp"

#include <algorithm>

#include "platform/system_info.hpp"

namespace launcher {

uint64_t default_parallel_downloads(const NetworkConfig& network) {
  // A configured 0 gives 1, and 50 gives 20.
  return std::clamp<uint64_t>(network.max_parallel_downloads, 1, MAX_PARALLEL_DOWNLOADS_LIMIT);
}

std::string default_language_for_locale(std::string_view locale_name) {
  if (locale_name.size() <= 1) return "en";
  // Only the prefix is compared, so "ru_RU.UTF-8" gives "ru".
  if (locale_name.starts_with("ru")) return "ru";
  if (locale_name.starts_with("uk")) return "uk";
  return "en";
}

LauncherSettings startup_settings(const Config& config, const platform::EnvLookup& env) {
  LauncherSettings start;
  start.max_parallel_downloads = default_parallel_downloads(config.network);
  start.cache_in_appdata = true;
  start.language = default_language_for_locale(platform::user_locale_name(env));
  start.preferred_update_server_url = "";
  return load_launcher_settings(start, env);
}

}  // namespace launcher
