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

void RunFolders::tell_found(const fs::path& from, InstallRounds* rounds) {
  std::vector<fs::path> found;
  std::lock_guard lock(mutex_);
  // Every target lies in or below the game folder, so the names shorten towards it.
  for (fs::path p = from; !p.empty() && p.native().size() >= game_folder_.native().size(); p = p.parent_path()) {
    if (!told_.insert(p.native()).second) break;  // it and what is above were told already
    found.push_back(p);
    if (game_folder_.empty() || p == game_folder_ || p == p.parent_path()) break;
  }
  // Handed while still marked under the lock: a task that finds them marked finds them handed too.
  if (rounds) rounds->folders_made(found);
}

std::error_code RunFolders::make(const fs::path& folder, InstallRounds* rounds) {
  const std::vector<fs::path> missing = missing_folders(folder);
  // Told before they exist: a file of another task cannot reach a round in between unnoticed.
  if (rounds) rounds->folders_made(missing);
  tell_found(missing.empty() ? folder : missing.back().parent_path(), rounds);
  std::vector<fs::path> present;
  std::error_code failed;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::error_code ec;
    (void)(make_folder_ ? make_folder_(*it, ec) : fs::create_directory(*it, ec));
    if (ec) {
      failed = ec;
      break;
    }
    // Made by this call or by another task's at the same time: it exists now either way.
    present.push_back(*it);
  }
  // And told again once they exist, whoever made them: a round that ran in between flushed their
  // parents too early, and the task that made one may not have told it again yet.
  if (rounds) rounds->folders_made(present);
  if (failed) return failed;
  std::lock_guard lock(mutex_);
  known_.insert(folder.native());
  return {};
}

}  // namespace launcher
