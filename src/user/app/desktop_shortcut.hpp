#pragma once
// The shortcut to the launcher on the player's desktop: made at every start outside preview mode
// when nothing of its name is there, on a short-lived thread of its own. Best effort: a failure is
// one debug line (target Launcher::desktop_shortcut) and changes nothing else. On Linux the
// shortcut is a Desktop Entry file "<name>.desktop" whose icon is the built-in logo, written to the
// local per-user folder.
#include <filesystem>
#include <functional>
#include <string>

#include "platform/environment.hpp"

namespace launcher {

// The built-in logo (PNG bytes); empty or absent: the shortcut has no icon.
using LogoSource = std::function<std::string()>;

// The icon's file name in the local per-user folder.
inline constexpr std::string_view kShortcutIconFileName = "launcher_logo.png";

// The shortcut's name: the executable's file name without its last extension when that is not
// empty and is valid UTF-8, else "Launcher".
std::string shortcut_name(const std::filesystem::path& executable);

struct DesktopShortcutInputs {
  std::filesystem::path executable;  // the running executable (empty: unknown)
  platform::EnvLookup env;           // HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, ...
  LogoSource logo;
};

// The thread's body: finds the desktop folder (never creates it), and when nothing is at
// "<name>.desktop" there, writes the icon (when there is a logo) and the shortcut.
void create_desktop_shortcut(const DesktopShortcutInputs& inputs);

// Starts create_desktop_shortcut for the running executable and the process environment on a new
// detached thread; returns at once. A thread that cannot be started is a debug line.
void start_desktop_shortcut_thread(LogoSource logo);

}  // namespace launcher
