#pragma once
// The user's desktop folder.
#include <filesystem>
#include <optional>

#include "platform/environment.hpp"

namespace launcher::platform {

// Linux: XDG_DESKTOP_DIR of "user-dirs.dirs" in $XDG_CONFIG_HOME (when absolute, else ~/.config),
// a value "$HOME/…" or an absolute path, with '\' before a character taking it literally; else
// $HOME/Desktop. Nothing without an absolute HOME. Whether the folder exists is not tested.
std::optional<std::filesystem::path> desktop_folder(const EnvLookup& env);

}  // namespace launcher::platform
