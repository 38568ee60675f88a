#pragma once
// Names of the temporary files a download writes beside its target, and the URL of a file's
// compressed form. Leftovers of an interrupted run end in ".download" or ".download.zst"; the next
// update job removes them.
#include <filesystem>
#include <string>
#include <string_view>

namespace launcher {

// Name used when the target has no file name that is valid UTF-8.
inline constexpr std::string_view kFallbackDownloadName = "download.tmp";

// "{file name}.download" beside the target ("download.tmp" when the name is not valid UTF-8).
std::filesystem::path temp_download_path(const std::filesystem::path& target);

// "{file name}.download.zst" beside the target ("download.tmp.zst" when the name is not valid
// UTF-8): where the compressed form of a file lands before it is unpacked.
std::filesystem::path compressed_temp_download_path(const std::filesystem::path& target);

// True for a file name that one of the engine's scratch files may carry, compared without regard to
// ASCII letter case: a name ending ".download" or ".download.zst", the fall-back names
// "download.tmp" and "download.tmp.zst", and any of these followed by a chunk part's
// ".c{index}.plain". A release may not name such a file: a download beside it would overwrite it,
// and the clean-up of stale partial downloads would delete it.
bool is_scratch_file_name(std::string_view file_name);

// The URL unchanged when it ends with ".zst" (letter case as written, trailing white space
// ignored), otherwise the URL followed by ".zst".
std::string with_zst_suffix(std::string_view url);

}  // namespace launcher
