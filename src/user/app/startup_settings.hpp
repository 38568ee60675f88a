#pragma once
// The player's settings as the start-up sequence loads them: the start value built from the
// configuration and the user's locale, replaced by the settings file when it can be read.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/environment.hpp"
#include "user/config/config.hpp"
#include "user/settings/launcher_settings.hpp"

namespace launcher {

// The configured parallel-download count limited to 1..20.
uint64_t default_parallel_downloads(const NetworkConfig& network);

// The interface language for a locale name: "ru" or "uk" when the name starts with exactly those
// two letters (case-sensitive), else "en"; a name of one character or none gives "en".
std::string default_language_for_locale(std::string_view locale_name);

// The start value (the default parallel downloads, cache on, the locale's language, no preferred
// server) replaced by the settings file's value as load_launcher_settings reads it. Nothing is
// logged or written.
LauncherSettings startup_settings(const Config& config,
                                  const platform::EnvLookup& env = platform::system_environment());

}  // namespace launcher
