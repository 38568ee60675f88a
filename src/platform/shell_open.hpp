#pragma once
// Opening a web address or a folder with the desktop's default handler.
#include <filesystem>
#include <string_view>

#include "shared/result.hpp"

namespace launcher::platform {

// The desktop's opener on Linux, looked up in PATH.
inline constexpr std::string_view kDefaultOpener = "xdg-open";

// Hands `target` to the opener as its one argument (no shell reads it) and returns without
// waiting; the opener gets the standard streams and no other open file of the launcher, and its end
// is collected in the background. `opener` is a bare name looked up in PATH or a path. Fails with
// the system's text when the opener cannot be started.
Status open_with_shell(std::string_view target, const std::filesystem::path& opener = kDefaultOpener);

}  // namespace launcher::platform
