#pragma once
// Where the launcher's per-user files live: the folder "KorvexLauncher" below the roaming or the
// local application-data folder, chosen per file. These functions neither test nor create anything.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/environment.hpp"

namespace launcher {

inline constexpr std::string_view USER_FOLDER_NAME = "KorvexLauncher";
inline constexpr std::string_view LAUNCHER_SETTINGS_FILE_NAME = "launcher_settings.toml";
inline constexpr std::string_view FEED_SEEN_FILE_NAME = "feed_seen.json";
inline constexpr std::string_view FILE_STATE_CACHE_FILE_NAME = "file_state_cache.json";
inline constexpr std::string_view CHUNK_CACHE_FOLDER_NAME = "cas";

// "launcher_settings.toml" below the roaming folder; nothing without one.
std::optional<std::filesystem::path> launcher_settings_path(
    const platform::EnvLookup& env = platform::system_environment());

// "feed_seen.json" below the roaming folder (never the local one); nothing without one.
std::optional<std::filesystem::path> feed_seen_path(const platform::EnvLookup& env = platform::system_environment());

// "file_state_cache.json" below the local folder, else below the roaming one; nothing without either.
std::optional<std::filesystem::path> file_state_cache_path(
    const platform::EnvLookup& env = platform::system_environment());

// The chunk cache's folder "cas" below the local folder only (never the roaming one); nothing without one.
std::optional<std::filesystem::path> chunk_cache_dir(const platform::EnvLookup& env = platform::system_environment());

}  // namespace launcher
