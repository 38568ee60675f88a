#pragma once
// The start-up sequence: runtime, command line, bundle or preview file, configuration and merge.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/result.hpp"
#include "user/app/desktop_shortcut.hpp"
#include "user/config/config.hpp"
#include "user/config/launcher_bundle.hpp"
#include "user/runtime/runtime.hpp"

namespace launcher {

struct CommandLine {
  bool preview = false;
  std::string preview_path;  // as written
};

// Preview mode when argument 1 is exactly "--preview" and an argument 2 exists; everything else
// is ignored.
CommandLine parse_command_line(const std::vector<std::string>& args);

// Placeholder update address of the fallback bundle.
inline constexpr std::string_view FALLBACK_UPDATE_SERVER_URL = "https://cdn.korvex.example/releases/fallback";

// The bundle used when the built-in text cannot be read. It keeps the built-in manifest key when
// that can still be found in the text, so signature checking is never switched off silently.
LauncherBundle fallback_bundle(std::string_view builtin_text);

// Reads the built-in bundle text; on failure logs the reader's error and gives the fallback bundle.
LauncherBundle load_builtin_bundle(std::string_view builtin_text);

// Reads "config.toml" at `path`: missing → the built-in configuration silently; unreadable or
// unparsable → a note on `notes` and the built-in configuration.
Config load_config_file(const std::filesystem::path& path, std::FILE* notes);

// Lets the bundle's update URL (when not blank), mirrors and manifest key replace the
// configuration's.
void merge_bundle_into_config(Config& config, const LauncherBundle& bundle);

// What the first stage of start-up produces for the rest of the launcher.
struct StartupState {
  std::unique_ptr<Runtime> runtime;
  bool preview = false;
  LauncherBundle bundle;
  std::optional<std::string> preview_background_path;
  std::optional<std::string> preview_logo_path;
  Config config;
};

// How the first stage starts the desktop shortcut, handing in the built-in logo for its icon:
// start_desktop_shortcut_thread in the program; test drivers hand in one that leaves the desktop
// alone.
using ShortcutStart = std::function<void(LogoSource)>;

// The first stage: creates the runtime, reads the command line, the bundle or preview file and
// the configuration. An error ends the start. Outside preview mode it starts the desktop shortcut
// through `start_shortcut` and reads the bundle from `bundle_text`: the built-in text in the
// program; test drivers hand in a bundle of their own. Both are always named, so that no caller
// places a shortcut on the desktop of whoever runs it by leaving them out.
Result<StartupState> start_first_stage(const std::vector<std::string>& args, std::string_view bundle_text,
                                       const ShortcutStart& start_shortcut);

// The whole start-up sequence. Once the window is up it never returns (the window ends the
// process); it returns only with the error of a failed start. Test drivers hand in a bundle text
// of their own.
Status run(const std::vector<std::string>& args, std::string_view bundle_text = BUILTIN_BUNDLE_TEXT);

}  // namespace launcher
