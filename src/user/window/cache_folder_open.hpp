#pragma once
// Showing the folder of the file-state cache in the desktop's file manager.
#include <filesystem>
#include <string_view>

#include "platform/environment.hpp"
#include "platform/shell_open.hpp"
#include "shared/result.hpp"

namespace launcher {

// Creates the folder of "file_state_cache.json" (with its parents) and hands it to the opener
// without waiting. Fails with the text of "launcherOpenCacheFolderNoPath" in `language` when there
// is no per-user folder, else with the system's text when the folder cannot be made or the opener
// cannot be started.
Status show_cache_folder(std::string_view language,
                         const platform::EnvLookup& env = platform::system_environment(),
                         const std::filesystem::path& opener = platform::kDefaultOpener);

}  // namespace launcher
