#pragma once
// The player's settings record, its normal form and the file "launcher_settings.toml".
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/environment.hpp"
#include "shared/record_reader.hpp"
#include "shared/result.hpp"

namespace launcher {

struct LauncherSettings {
  uint64_t max_parallel_downloads = 4;
  bool cache_in_appdata = true;
  std::string language = "en";
  std::string preferred_update_server_url;

  bool operator==(const LauncherSettings&) const = default;
};

inline constexpr uint64_t MAX_PARALLEL_DOWNLOADS_LIMIT = 20;

// Error of a save when there is no roaming folder.
inline constexpr std::string_view SETTINGS_NO_PATH_ERROR = "Не удалось определить путь для настроек";

// The settings' own language rule: trims Unicode white space, lower-cases ASCII letters only and
// keeps three languages: "ru"/"russian"/"русский" give "ru", "uk"/"ukrainian"/"українська" give
// "uk", everything else gives "en". It knows fewer values than `normalize_language` on purpose
// ("ua", "el", "es" and "pt" give "en" here), so a stored setting is always one of the three
// languages that the page offers.
std::string normalize_settings_language(std::string_view value);

// The normal form: language as above, the preferred server URL trimmed, parallel downloads
// limited to 1..20. Never fails.
LauncherSettings normalize_settings(const LauncherSettings& settings);

// The file text of a value, exactly as saved: four "key = value" lines in field order, each
// ending with a line feed. Strings that are not valid UTF-8 are written with U+FFFD in place of
// the broken bytes, so the file always reads back.
Result<std::string> launcher_settings_text(const LauncherSettings& settings);

// Reads a whole TOML document as settings; the first three keys are required, further keys are
// ignored. The TOML reader's error on failure.
Result<LauncherSettings> parse_launcher_settings(std::string_view text);

// Reads the settings file at `path` (UTF-8 text, then as above).
Result<LauncherSettings> read_launcher_settings_file(const std::filesystem::path& path);

// The settings at start: without a roaming folder `start` unchanged; when the file is missing,
// unreadable or refused, `start` in normal form; otherwise the file's value in normal form.
// Nothing is logged or written.
LauncherSettings load_launcher_settings(const LauncherSettings& start,
                                        const platform::EnvLookup& env = platform::system_environment());

// Writes the normal form of `settings` to "launcher_settings.toml", creating its folders first.
// The file is replaced as a whole (temporary file and rename), so an interrupted save leaves the
// old file. Does not touch any shared value: see SharedSettings for the writers' protocol.
Status save_launcher_settings(const LauncherSettings& settings,
                              const platform::EnvLookup& env = platform::system_environment());

}  // namespace launcher

namespace launcher::record {

template <>
struct Traits<LauncherSettings> {
  using S = LauncherSettings;
  static constexpr std::string_view name = "struct LauncherSettings";
  static constexpr std::string_view length = "struct LauncherSettings with 4 elements";
  static constexpr auto fields =
      std::make_tuple(required("max_parallel_downloads", &S::max_parallel_downloads),
                      required("cache_in_appdata", &S::cache_in_appdata), required("language", &S::language),
                      defaulted("preferred_update_server_url", &S::preferred_update_server_url));
};

}  // namespace launcher::record
