/*
 * Builds the per-user file paths by appending the launcher's folder and a fixed name to a base
 * folder looked up through `env`. A missing base gives an empty result, which callers must test
 * before use.
 */
#include "user/settings/per_user_paths.hpp"

#include "platform/user_folders.hpp"

namespace launcher {
namespace {

// Passes an absent base through, so the functions below need no check of their own.
std::optional<std::filesystem::path> below(const std::optional<std::filesystem::path>& base, std::string_view file) {
  if (!base) return std::nullopt;
  return *base / std::filesystem::path(USER_FOLDER_NAME) / std::filesystem::path(file);
}

}  // namespace

std::optional<std::filesystem::path> launcher_settings_path(const platform::EnvLookup& env) {
  return below(platform::roaming_data_dir(env), LAUNCHER_SETTINGS_FILE_NAME);
}

std::optional<std::filesystem::path> feed_seen_path(const platform::EnvLookup& env) {
  return below(platform::roaming_data_dir(env), FEED_SEEN_FILE_NAME);
}

std::optional<std::filesystem::path> file_state_cache_path(const platform::EnvLookup& env) {
  auto base = platform::local_data_dir(env);
  // The roaming folder is looked up only when there is no local one.
  if (!base) base = platform::roaming_data_dir(env);
  return below(base, FILE_STATE_CACHE_FILE_NAME);
}

std::optional<std::filesystem::path> chunk_cache_dir(const platform::EnvLookup& env) {
  return below(platform::local_data_dir(env), CHUNK_CACHE_FOLDER_NAME);
}

}  // namespace launcher
