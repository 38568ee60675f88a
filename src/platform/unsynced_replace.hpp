#pragma once
// Replacing a file whose loss costs only time, such as a cache that is rebuilt when it is missing or
// broken.
#include <filesystem>
#include <functional>

#include "shared/atomic_write.hpp"
#include "shared/result.hpp"

namespace launcher::platform {

// Writes what `produce` hands to its sink, piece after piece, to a temporary file beside `target`
// and renames it over `target`, so that no reader ever sees a half-written file, without waiting for
// the storage device: a power cut soon after may leave the old file, the new one or an empty one in
// its place. On failure the target is untouched and the temporary file removed; the error is the
// system's text.
Status replace_file_unsynced(const std::filesystem::path& target,
                             const std::function<void(const PieceSink&)>& produce);

}  // namespace launcher::platform
