#include "user/patcher/run_folders.hpp"

#include <system_error>

#include "user/patcher/install_rounds.hpp"

namespace launcher {

namespace fs = std::filesystem;

std::vector<fs::path> missing_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  return missing;
}

bool RunFolders::known(const fs::path& folder) const {
  std::lock_guard lock(mutex_);
  return known_.count(folder.native()) != 0;
}

void RunFolders::make(const fs::path& folder, InstallRounds* rounds) {
  const std::vector<fs::path> missing = missing_folders(folder);
  // Told before they exist: a file of another task cannot reach a round in between unnoticed.
  if (rounds) rounds->folders_made(missing);
  std::vector<fs::path> made;
  bool all = true;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::error_code ec;
    if (fs::create_directory(*it, ec)) made.push_back(*it);
    if (ec) {
      all = false;
      break;
    }
  }
  // And told again once they exist: a round that ran in between flushed their parents too early.
  if (rounds) rounds->folders_made(made);
  if (!all) return;
  std::lock_guard lock(mutex_);
  known_.insert(folder.native());
}

}  // namespace launcher
