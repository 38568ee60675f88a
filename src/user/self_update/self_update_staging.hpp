#pragma once
// The self-update's staging file: where the new launcher is downloaded before it replaces the
// running one, and the removal at start of a staging file that an earlier run left behind.
#include <filesystem>
#include <string_view>

namespace launcher {

// Beside the running executable.
inline constexpr std::string_view kUpdateStagingName = "launcher_update.download.exe";
// In the temporary folder, when the executable's path has no folder.
inline constexpr std::string_view kTempUpdateStagingName = "launcher_update_new.exe";
// Beside the running executable while it is being replaced: a second name of the previous
// executable, put back when the new one cannot be started.
inline constexpr std::string_view kUpdateBackupName = ".launcher_update.previous";

// The staging file for an executable at `executable`: its folder and kUpdateStagingName, or
// `temp_folder` and kTempUpdateStagingName when the path has no folder.
std::filesystem::path update_staging_path(const std::filesystem::path& executable,
                                          const std::filesystem::path& temp_folder);

// The backup of the executable at `executable` while a self-update replaces it: kUpdateBackupName
// in its folder (empty when the path has no folder).
std::filesystem::path update_backup_path(const std::filesystem::path& executable);

// Removes the staging files of an earlier self-update: the one beside `executable` (logged at info
// level when removed, at debug level with the reason when it cannot be) and a backup left beside
// it (silently), then the one in `temp_folder` silently. While another running launcher holds the
// staging file (its self-update is under way), both files beside the executable are left alone,
// with the debug line. Copies of the executable that a killed replacement left beside it go too
// (silently). An empty `executable` (its path is unknown) skips everything; an empty
// `temp_folder` skips the second file. Never fails.
void clean_update_staging(const std::filesystem::path& executable, const std::filesystem::path& temp_folder);

// The start-up cleanup, for the running executable and the system's temporary folder. Runs first
// in start-up, before the runtime exists, in every mode.
void clean_update_staging();

}  // namespace launcher
