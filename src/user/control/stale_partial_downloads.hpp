#pragma once
// Partial downloads that an interrupted or aborted update left beside the game files (names
// ending ".download" or ".download.zst") are removed before the next update run.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

// True for a path text, as UTF-8, that names a partial download. Text that is not valid UTF-8
// never does.
bool is_partial_download_path(std::string_view path_text);

struct StalePartialCleanup {
  size_t removed = 0;  // files deleted
  std::optional<std::string> error;  // "Не удалось удалить временный файл {}: {}" of the first failed deletion
};

// Deletes one file; the system's error on failure.
using RemoveFile = std::function<std::error_code(const std::filesystem::path&)>;
std::error_code remove_file(const std::filesystem::path& path);

// Walks the tree below `root` (the root included) without following symbolic links and deletes
// every regular file whose path names a partial download. Entries and folders that cannot be read
// are passed over and the walk goes on; a root whose file information cannot be read gives an
// empty result. The walk stops at the first deletion that fails. Blocking file work.
StalePartialCleanup remove_stale_partial_downloads(const std::filesystem::path& root,
                                                   const RemoveFile& remove = remove_file);

// The log text that reports a cleanup, or nothing when there is nothing to report.
std::optional<std::string> stale_cleanup_log_text(const StalePartialCleanup& cleanup);

}  // namespace launcher
