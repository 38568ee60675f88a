/*
 * Normalises the player's settings and converts them to and from a small TOML file. Loading reads
 * the text, parses it through the record traits and then normalises the result, so hand-edited
 * values come back within the limits. Saving normalises a copy first, creates the folder, builds
 * the whole text and only then replaces the file, so an earlier failure leaves the old file as it
 * was.
 */
#include "user/settings/launcher_settings.hpp"

#include <toml++/toml.h>

#include <sstream>
#include <system_error>

#include "shared/atomic_write.hpp"
#include "shared/os_error.hpp"
#include "shared/text_file.hpp"
#include "shared/unicode_trim.hpp"
#include "shared/utf8.hpp"
#include "user/settings/per_user_paths.hpp"

namespace launcher {
namespace {

// Works on bytes and leaves UTF-8 sequences intact, since their bytes all lie outside A to Z.
// Cyrillic capitals therefore stay as they are: "Русский" does not match "русский" and gives "en".
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A TOML basic string: quotes, backslashes and control characters escaped, other text as UTF-8.
std::string toml_string(std::string_view text) {
  toml::value<std::string> value(to_valid_utf8(text));
  std::ostringstream out;
  // Only this flag is set, so line feeds are escaped and each setting stays on one line.
  out << toml::toml_formatter(value, toml::format_flags::allow_unicode_strings);
  return out.str();
}

}  // namespace

std::string normalize_settings_language(std::string_view value) {
  const std::string v = ascii_lower(trim_unicode(value));
  if (v == "ru" || v == "russian" || v == "русский") return "ru";
  if (v == "uk" || v == "ukrainian" || v == "українська") return "uk";
  return "en";
}

LauncherSettings normalize_settings(const LauncherSettings& settings) {
  LauncherSettings out = settings;
  out.language = normalize_settings_language(settings.language);
  out.preferred_update_server_url = std::string(trim_unicode(settings.preferred_update_server_url));
  // Both ends are clamped rather than refused: 0 becomes 1 and 50 becomes 20.
  if (out.max_parallel_downloads == 0) out.max_parallel_downloads = 1;
  if (out.max_parallel_downloads > MAX_PARALLEL_DOWNLOADS_LIMIT)
    out.max_parallel_downloads = MAX_PARALLEL_DOWNLOADS_LIMIT;
  return out;
}

// Writes the values as given, without normalising them. The key names must match those in
// Traits<LauncherSettings>, or the reader won't find them.
Result<std::string> launcher_settings_text(const LauncherSettings& settings) {
  try {
    std::string text;
    text += "max_parallel_downloads = " + std::to_string(settings.max_parallel_downloads) + "\n";
    text += std::string("cache_in_appdata = ") + (settings.cache_in_appdata ? "true" : "false") + "\n";
    text += "language = " + toml_string(settings.language) + "\n";
    text += "preferred_update_server_url = " + toml_string(settings.preferred_update_server_url) + "\n";
    return text;
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

Result<LauncherSettings> parse_launcher_settings(std::string_view text) {
  return record::read_toml<LauncherSettings>(text);
}

Result<LauncherSettings> read_launcher_settings_file(const std::filesystem::path& path) {
  auto text = read_text_file(path, kSmallFileMaxBytes);
  if (!text) return std::move(text).take_error();
  return parse_launcher_settings(*text);
}

LauncherSettings load_launcher_settings(const LauncherSettings& start, const platform::EnvLookup& env) {
  auto path = launcher_settings_path(env);
  if (!path) return start;
  auto read = read_launcher_settings_file(*path);
  if (!read) return normalize_settings(start);
  // A file that parses replaces `start` as a whole; no field of `start` is merged in.
  return normalize_settings(*read);
}

Status save_launcher_settings(const LauncherSettings& settings, const platform::EnvLookup& env) {
  // The caller's value is not changed, so it may differ from what the file holds afterwards.
  const LauncherSettings normal = normalize_settings(settings);
  auto path = launcher_settings_path(env);
  if (!path) return make_error(std::string(SETTINGS_NO_PATH_ERROR));
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return make_error(os_error_text(ec));
  auto text = launcher_settings_text(normal);
  if (!text) return std::move(text).take_error();
  return write_file_atomic(*path, *text);
}

}  // namespace launcher
