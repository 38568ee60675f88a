#pragma once
// Putting a finished file in place of its target in one step.
#include <cstdint>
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

// Permission bits of a file installed where no file was before.
inline constexpr uint32_t kNewFileMode = 0644;
inline constexpr uint32_t kNewExecutableMode = 0755;

// install_file, and when there is no target yet `source` first gets exactly `new_file_mode` (not
// the bits the process's umask left it), so a new file is the same on every machine.
Status install_file(const std::filesystem::path& source, const std::filesystem::path& target,
                    uint32_t new_file_mode);

}  // namespace launcher::platform
