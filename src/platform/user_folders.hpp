#pragma once
// The per-user application-data folders (roaming and local).
#include <filesystem>
#include <optional>

#include "platform/environment.hpp"

namespace launcher::platform {

// The roaming application-data folder: APPDATA when it is set to an absolute path; on Linux
// otherwise XDG_CONFIG_HOME (absolute) or ~/.config. Nothing when none can be found.
std::optional<std::filesystem::path> roaming_data_dir(const EnvLookup& env);

// The local application-data folder: LOCALAPPDATA when it is set to an absolute path; on Linux
// otherwise XDG_DATA_HOME (absolute) or ~/.local/share. Nothing when none can be found.
std::optional<std::filesystem::path> local_data_dir(const EnvLookup& env);

}  // namespace launcher::platform
