#pragma once
// The folders of a download run's targets: each is made once, when its first file starts, and the
// folders it took to make it are told to the run's install rounds, so a file in a new folder counts
// as installed only once that folder's entry in its parent is on disk too. So are the folders found
// existing below the game folder, once per run: an earlier run that was stopped before its first
// round may have made them without their entries reaching the disk. Later files in a known folder
// need no trip to the file system. The game folder itself is one of the found folders: a first
// install that ended before any round may have made it.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace launcher {

class InstallRounds;

class RunFolders {
 public:
  // How a folder is made: std::filesystem::create_directory's contract (true when this call made it,
  // false without an error when it was there already). Tests fix the order of two tasks' calls.
  using MakeFolder = std::function<bool(const std::filesystem::path& folder, std::error_code& ec)>;

  // `game_folder`: the run's game folder, the top of what is told to the rounds (without it, only
  // each target folder itself).
  explicit RunFolders(const std::filesystem::path& game_folder = {}, MakeFolder make_folder = {})
      : game_folder_(game_folder.has_filename() ? game_folder : game_folder.parent_path()),
        make_folder_(std::move(make_folder)) {}

  // True when `folder` was made or found by this run already. Safe from any thread.
  bool known(const std::filesystem::path& folder) const;

  // Makes `folder` and every missing folder above it (blocking). The missing ones are handed to
  // `rounds` (when given) before they are made, and once more after, each that then exists (made by
  // this call or by another task's at the same time); the folders found existing from `folder` up
  // to the game folder itself are handed to it once per run, in the same step that marks them as
  // handed. The error of the folder that could not be made (the caller decides whether the file's
  // first write, which names it too, is still worth trying). Safe from any thread.
  std::error_code make(const std::filesystem::path& folder, InstallRounds* rounds);

 private:
  // Hands the folders from `from` up to the game folder that were not handed to the rounds yet to
  // `rounds`, and marks them as handed, under one lock: no other task finds one marked before it was
  // handed.
  void tell_found(const std::filesystem::path& from, InstallRounds* rounds);

  const std::filesystem::path game_folder_;
  const MakeFolder make_folder_;
  mutable std::mutex mutex_;
  std::unordered_set<std::string> known_;
  std::unordered_set<std::string> told_;  // found folders handed to the rounds
};

// The folders from `folder` upwards that do not exist, the deepest first (blocking).
std::vector<std::filesystem::path> missing_folders(const std::filesystem::path& folder);

}  // namespace launcher
