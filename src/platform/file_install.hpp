#pragma once
// Putting a finished file in place of its target in one step.
#include <filesystem>

#include "shared/result.hpp"

namespace launcher::platform {

// Moves `source` onto `target` with one replacing rename, so the target holds the old or the new
// content at every moment and is never removed first. `source` must be in the target's file
// system (normally its folder). When the target exists, `source` first takes its permission bits,
// so an executable stays one. `source` is flushed to disk before the rename and the folder after.
// On failure the target is untouched, `source` stays where it is, and the error is the system's
// text.
Status install_file(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace launcher::platform
