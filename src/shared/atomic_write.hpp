#pragma once
// Whole-file writes that never leave a truncated file behind.
#include <filesystem>
#include <functional>
#include <string_view>

#include "shared/result.hpp"

namespace launcher {

// Writes `contents` to a temporary file in the target's folder, flushes it to disk, renames it over
// `target` and flushes the folder. On failure the target is untouched and the temporary file is
// removed; the error is the system's text. `mode` is the new file's permission bits.
Status write_file_atomic(const std::filesystem::path& target, std::string_view contents,
                         unsigned mode = 0644);

// Takes one piece of the contents; false once writing has failed (the rest is not wanted).
using PieceSink = std::function<bool(std::string_view piece)>;

// The same for contents made piece by piece, so that they are never held whole: `produce` hands
// every piece to the sink in order.
Status write_file_atomic_pieces(const std::filesystem::path& target,
                                const std::function<void(const PieceSink&)>& produce, unsigned mode = 0644);

}  // namespace launcher
