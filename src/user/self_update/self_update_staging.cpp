/*
 * Decides where a self-update keeps its download and its backup, and clears away what an
 * interrupted run left there. The path functions only compute names. The cleanup derives the same
 * names again, so both must keep agreeing on them, and it ignores or logs file errors so that
 * start-up goes on.
 */
#include "user/self_update/self_update_staging.hpp"

#include <system_error>

#include "platform/executable_path.hpp"
#include "platform/executable_replace.hpp"
#include "platform/staging_file.hpp"
#include "shared/os_error.hpp"
#include "user/runtime/logging.hpp"

namespace launcher {
namespace {

// True when something (of any kind) is at `path`. A path that cannot be examined counts as absent.
bool exists_quietly(const std::filesystem::path& path) {
  // The link itself is examined, not its target, so a dangling link still counts as present and
  // gets removed.
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

std::filesystem::path update_staging_path(const std::filesystem::path& executable,
                                          const std::filesystem::path& temp_folder) {
  // "C:/g/a.exe" gives "C:/g/launcher_update.download.exe"; a bare "a.exe" has no folder and goes
  // to `temp_folder`.
  if (executable.has_parent_path()) return executable.parent_path() / kUpdateStagingName;
  return temp_folder / kTempUpdateStagingName;
}

std::filesystem::path update_backup_path(const std::filesystem::path& executable) {
  if (!executable.has_parent_path()) return {};
  return executable.parent_path() / kUpdateBackupName;
}

namespace {

// The files beside the executable: the copies of a killed replacement, then the backup and the
// staging file unless another launcher's self-update holds the staging file.
void clean_beside_executable(const std::filesystem::path& executable) {
  platform::remove_abandoned_replacement_copies(executable);
  const auto staged = executable.parent_path() / kUpdateStagingName;
  // This test comes before both removals: the backup belongs to the same update as the staging
  // file, and a launcher still replacing itself may need it to go back.
  if (platform::staging_file_in_use(staged)) {
    logging::debug(logging::kSelfUpdater, "Стейджинг обновления не удалён {}: {}", staged.string(),
                   platform::kStagingInUseText);
    return;
  }
  if (auto backup = update_backup_path(executable); exists_quietly(backup)) {
    std::error_code ec;
    std::filesystem::remove(backup, ec);
  }
  // Nothing staged is the usual case and leaves no log line.
  if (!exists_quietly(staged)) return;
  std::error_code ec;
  std::filesystem::remove(staged, ec);
  if (ec) {
    logging::debug(logging::kSelfUpdater, "Стейджинг обновления не удалён {}: {}", staged.string(), os_error_text(ec));
  } else {
    logging::info(logging::kSelfUpdater, "Удалён стейджинг обновления {}", staged.string());
  }
}

}  // namespace

void clean_update_staging(const std::filesystem::path& executable, const std::filesystem::path& temp_folder) {
  if (executable.empty()) return;
  if (executable.has_parent_path()) clean_beside_executable(executable);
  // The temporary file is looked for even when the executable has a folder, since an earlier run
  // may have been started by a bare name.
  if (temp_folder.empty()) return;
  auto in_temp = temp_folder / kTempUpdateStagingName;
  if (exists_quietly(in_temp)) {
    std::error_code ec;
    std::filesystem::remove(in_temp, ec);
  }
}

void clean_update_staging() {
  std::error_code ec;
  auto temp_folder = std::filesystem::temp_directory_path(ec);
  // Without a temporary folder the path is emptied, which the call below takes as a sign to clean
  // only beside the executable.
  if (ec) temp_folder.clear();
  clean_update_staging(platform::executable_path(), temp_folder);
}

}  // namespace launcher
