#pragma once
// Replacing a file whose loss costs only time, such as a cache that is rebuilt when it is missing or
// broken.
#include <filesystem>
#include <string_view>

#include "shared/result.hpp"

namespace launcher::platform {

// Writes `contents` to a temporary file beside `target` and renames it over `target`, so that no
// reader ever sees a half-written file, without waiting for the storage device: a power cut soon
// after may leave the old file, the new one or an empty one in its place. On failure the target is
// untouched and the temporary file removed; the error is the system's text.
Status replace_file_unsynced(const std::filesystem::path& target, std::string_view contents);

}  // namespace launcher::platform
