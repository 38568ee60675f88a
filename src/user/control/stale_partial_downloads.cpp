#include "user/control/stale_partial_downloads.hpp"

#include <system_error>

#include "shared/os_error.hpp"
#include "shared/utf8.hpp"

namespace launcher {

bool is_partial_download_path(std::string_view path_text) {
  if (!is_valid_utf8(path_text)) return false;
  return path_text.ends_with(".download") || path_text.ends_with(".download.zst");
}

std::error_code remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::remove(path, ec);  // a file that vanished meanwhile is as good as deleted
  return ec;
}

StalePartialCleanup remove_stale_partial_downloads(const std::filesystem::path& root, const RemoveFile& remove) {
  namespace fs = std::filesystem;
  StalePartialCleanup result;
  std::error_code ec;
  (void)fs::status(root, ec);
  if (ec) return result;

  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return result;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Links are never followed or deleted, whatever they point to: only the link's own type counts.
    std::error_code type_ec;
    const fs::file_status own = it->symlink_status(type_ec);
    if (type_ec || own.type() != fs::file_type::regular) continue;
    const std::string text = it->path().string();
    if (!is_partial_download_path(text)) continue;
    if (std::error_code remove_ec = remove(it->path())) {
      result.error = "Не удалось удалить временный файл " + text + ": " + os_error_text(remove_ec);
      return result;
    }
    ++result.removed;
  }
  return result;
}

std::optional<std::string> stale_cleanup_log_text(const StalePartialCleanup& cleanup) {
  if (cleanup.error) return "Не удалось очистить старые временные файлы: " + *cleanup.error;
  if (cleanup.removed > 0) return "Удалены старые временные файлы: " + std::to_string(cleanup.removed);
  return std::nullopt;
}

}  // namespace launcher
