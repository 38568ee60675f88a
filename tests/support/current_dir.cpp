/*
 * Saves the old current folder before switching, so the destructor can go back to it.
 */
#include "support/current_dir.hpp"

namespace launcher::testing {

ScopedCurrentDir::ScopedCurrentDir(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCurrentDir::~ScopedCurrentDir() {
  // The error_code overload keeps the destructor from throwing when the old folder is gone.
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
}

}  // namespace launcher::testing
