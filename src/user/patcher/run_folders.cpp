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

std::vector<fs::path> RunFolders::found_untold(const fs::path& from) {
  std::vector<fs::path> found;
  std::lock_guard lock(mutex_);
  // Every target lies below the game folder, so the names shorten towards it.
  for (fs::path p = from; p.native().size() > game_folder_.native().size(); p = p.parent_path()) {
    if (!told_.insert(p.native()).second) break;  // it and what is above were told already
    found.push_back(p);
    if (game_folder_.empty() || p == p.parent_path()) break;
  }
  return found;
}

void RunFolders::make(const fs::path& folder, InstallRounds* rounds) {
  const std::vector<fs::path> missing = missing_folders(folder);
  std::vector<fs::path> told = missing;
  const std::vector<fs::path> found = found_untold(missing.empty() ? folder : missing.back().parent_path());
  told.insert(told.end(), found.begin(), found.end());
  // Told before they exist: a file of another task cannot reach a round in between unnoticed.
  if (rounds) rounds->folders_made(told);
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
