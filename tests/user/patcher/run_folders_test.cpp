/*
 * Checks on a real temporary directory how missing folders are listed and created, and which of
 * them the RunFolders object remembers afterwards.
 */
#include "user/patcher/run_folders.hpp"

#include <gtest/gtest.h>

#include "support/process_runner.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(RunFolders, MakesTheMissingFoldersOnceAndKnowsThemAfter) {
  TempDir dir;
  const fs::path deep = dir.path() / "a" / "b" / "c";
  fs::create_directory(dir.path() / "a");
  // The list runs from the deepest folder upwards and stops at the first one that exists: "a" is
  // already there, so only "c" and "b" are named.
  EXPECT_EQ(missing_folders(deep), (std::vector<fs::path>{deep, dir.path() / "a" / "b"}));
  EXPECT_EQ(missing_folders(dir.path()), std::vector<fs::path>{});

  RunFolders folders;
  EXPECT_FALSE(folders.known(deep));
  folders.make(deep, nullptr);
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(folders.known(deep));
  EXPECT_FALSE(folders.known(dir.path() / "a" / "b")) << "only the folders asked for are known";
}

// A folder that cannot be made stays unknown, so the next file in it tries again.
TEST(RunFolders, AFolderThatCannotBeMadeStaysUnknown) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so creating "sub" must fail; make()
  // then returns without throwing.
  testing::write_file(dir.path() / "file", "x");
  const fs::path below_a_file = dir.path() / "file" / "sub";
  RunFolders folders;
  folders.make(below_a_file, nullptr);
  EXPECT_FALSE(fs::exists(below_a_file));
  EXPECT_FALSE(folders.known(below_a_file));
}

}  // namespace
}  // namespace launcher
