#pragma once
// The user's desktop folder.
#include <filesystem>
#include <optional>

#include "platform/environment.hpp"
#include "shared/result.hpp"

namespace launcher::platform {

// Linux: XDG_DESKTOP_DIR of "user-dirs.dirs" in $XDG_CONFIG_HOME (when absolute, else ~/.config),
// a value "$HOME/…" or an absolute path, with '\' before a character taking it literally (as
// xdg-user-dirs writes '\', '$' and '`'); else $HOME/Desktop. Whether the folder exists is not
// tested. Fails, with the reason, without an absolute HOME, and when the setting names the home
// folder itself: that is how xdg-user-dirs says that there is no desktop folder.
Result<std::filesystem::path> desktop_folder(const EnvLookup& env);

}  // namespace launcher::platform
