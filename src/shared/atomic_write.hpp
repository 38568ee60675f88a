#pragma once
// Whole-file writes that never leave a truncated file behind.
#include <filesystem>
#include <string_view>

#include "shared/result.hpp"

namespace launcher {

// Writes `contents` to a temporary file in the target's folder, flushes it to disk, renames it over
// `target` and flushes the folder. On failure the target is untouched and the temporary file is
// removed; the error is the system's text. `mode` is the new file's permission bits.
Status write_file_atomic(const std::filesystem::path& target, std::string_view contents,
                         unsigned mode = 0644);

}  // namespace launcher
