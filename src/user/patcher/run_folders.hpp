#pragma once
// The folders of a download run's targets: each is made once, when its first file starts, and the
// folders it took to make it are told to the run's install rounds, so a file in a new folder counts
// as installed only once that folder's entry in its parent is on disk too. Later files in a known
// folder need no trip to the file system.
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace launcher {

class InstallRounds;

class RunFolders {
 public:
  // True when `folder` was made or found by this run already. Safe from any thread.
  bool known(const std::filesystem::path& folder) const;

  // Makes `folder` and every missing folder above it (blocking). The missing ones are handed to
  // `rounds` (when given) before they are made, and those made once more after. Failures are left
  // to the file's first write, which names them. Safe from any thread.
  void make(const std::filesystem::path& folder, InstallRounds* rounds);

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> known_;
};

// The folders from `folder` upwards that do not exist, the deepest first (blocking).
std::vector<std::filesystem::path> missing_folders(const std::filesystem::path& folder);

}  // namespace launcher
