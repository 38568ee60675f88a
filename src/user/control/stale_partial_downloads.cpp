#include "user/control/stale_partial_downloads.hpp"

#include <system_error>
#include <vector>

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

  // One folder open at a time: its entries are read, its subfolders kept for later. A folder that
  // cannot be opened or read to its end (for whatever reason) is passed over, or left where the
  // reading stopped, and the walk goes on with the rest of the tree.
  std::vector<fs::path> folders{root};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::vector<fs::path> files;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      // Links are never followed or deleted, whatever they point to: only the link's own type counts.
      std::error_code type_ec;
      const fs::file_status own = it->symlink_status(type_ec);
      if (type_ec) continue;
      if (own.type() == fs::file_type::directory) {
        folders.push_back(it->path());
      } else if (own.type() == fs::file_type::regular && is_partial_download_path(it->path().string())) {
        files.push_back(it->path());
      }
    }
    it = fs::directory_iterator();  // the folder is closed before anything in it is deleted
    ec.clear();
    for (const fs::path& file : files) {
      if (std::error_code remove_ec = remove(file)) {
        result.error = "Не удалось удалить временный файл " + file.string() + ": " + os_error_text(remove_ec);
        return result;
      }
      ++result.removed;
    }
  }
  return result;
}

std::optional<std::string> stale_cleanup_log_text(const StalePartialCleanup& cleanup) {
  if (cleanup.error) return "Не удалось очистить старые временные файлы: " + *cleanup.error;
  if (cleanup.removed > 0) return "Удалены старые временные файлы: " + std::to_string(cleanup.removed);
  return std::nullopt;
}

}  // namespace launcher
