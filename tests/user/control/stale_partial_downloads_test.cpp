#include "user/control/stale_partial_downloads.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/child_process.hpp"
#include "support/process_runner.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;

TEST(PartialDownloadPath, NamesEndingInTheTemporarySuffixes) {
  EXPECT_TRUE(is_partial_download_path("game/a.pak.download"));
  EXPECT_TRUE(is_partial_download_path("game/a.pak.download.zst"));
  EXPECT_TRUE(is_partial_download_path(".download"));
  EXPECT_FALSE(is_partial_download_path("game/a.pak.downloaded"));
  EXPECT_FALSE(is_partial_download_path("game/a.download.tmp"));
  EXPECT_FALSE(is_partial_download_path("game/a.DOWNLOAD"));
  EXPECT_FALSE(is_partial_download_path("game/\xff.download"));
}

class StaleCleanup : public ::testing::Test {
 protected:
  StaleCleanup() { fs::create_directories(root); }
  testing::TempDir dir;
  fs::path root = dir / "game";
};

// Only regular files with a temporary name are deleted, anywhere below the root; folders with
// such a name, other files and links (and what they point to) stay.
TEST_F(StaleCleanup, DeletesRegularPartialFilesOnly) {
  testing::write_file(root / "top.pak.download", "1");
  testing::write_file(root / "sub" / "deep" / "nested.pak.download.zst", "2");
  testing::write_file(root / "folder.download" / "inside.pak", "3");
  testing::write_file(root / "keep.pak", "4");
  testing::write_file(root / "keep.download.tmp", "5");
  testing::write_file(dir / "outside" / "target.download", "6");
  fs::create_symlink(dir / "outside" / "target.download", root / "link.download");
  fs::create_directory_symlink(dir / "outside", root / "linked-folder");
  testing::write_file(root / "bad\xff.download", "7");

  StalePartialCleanup r = remove_stale_partial_downloads(root);
  EXPECT_EQ(r.removed, 2U);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(fs::exists(root / "top.pak.download"));
  EXPECT_FALSE(fs::exists(root / "sub" / "deep" / "nested.pak.download.zst"));
  EXPECT_TRUE(fs::is_directory(root / "folder.download"));
  EXPECT_TRUE(fs::exists(root / "folder.download" / "inside.pak"));
  EXPECT_TRUE(fs::exists(root / "keep.pak"));
  EXPECT_TRUE(fs::exists(root / "keep.download.tmp"));
  EXPECT_TRUE(fs::is_symlink(root / "link.download"));
  EXPECT_EQ(testing::read_file(dir / "outside" / "target.download"), "6");
  EXPECT_TRUE(fs::exists(root / "bad\xff.download"));
  EXPECT_EQ(stale_cleanup_log_text(r), "Удалены старые временные файлы: 2");
}

TEST_F(StaleCleanup, MissingRootOrNothingFoundReportsNothing) {
  StalePartialCleanup missing = remove_stale_partial_downloads(dir / "absent");
  EXPECT_EQ(missing.removed, 0U);
  EXPECT_FALSE(stale_cleanup_log_text(missing));
  testing::write_file(root / "a.pak", "1");
  EXPECT_FALSE(stale_cleanup_log_text(remove_stale_partial_downloads(root)));
}

// The first failed deletion stops the walk: files deleted before it stay deleted, no count.
TEST_F(StaleCleanup, FirstFailedDeletionStopsTheWalk) {
  testing::write_file(root / "a.download", "1");
  testing::write_file(root / "b.download", "2");
  testing::write_file(root / "c.download", "3");
  int calls = 0;
  fs::path failed;
  auto remover = [&](const fs::path& p) -> std::error_code {
    if (++calls == 2) {
      failed = p;
      return std::make_error_code(std::errc::device_or_resource_busy);
    }
    return remove_file(p);
  };
  StalePartialCleanup r = remove_stale_partial_downloads(root, remover);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(r.removed, 1U);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error,
            "Не удалось удалить временный файл " + failed.string() + ": Device or resource busy (os error 16)");
  EXPECT_TRUE(fs::exists(failed));
  EXPECT_EQ(stale_cleanup_log_text(r), "Не удалось очистить старые временные файлы: " + *r.error);
}

// Cleans up under args[0] with room for exactly one more open file, so that the walk may hold one
// folder open at a time; the child's code is the number of files removed (255 on an error).
LAUNCHER_CHILD_BODY(CleanUpWithOneDescriptorLeft) {
  const int probe = ::dup(0);
  ::close(probe);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(probe + 1);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  StalePartialCleanup r = remove_stale_partial_downloads(args.at(0));
  return r.error ? 255 : static_cast<int>(r.removed);
}

// A folder that cannot be opened at the moment (here: no file descriptor left for a second open
// folder) is passed over like any unreadable entry; the walk goes on with the rest of the tree.
TEST_F(StaleCleanup, FolderThatCannotBeOpenedDoesNotEndTheWalk) {
  constexpr int kPairs = 8;
  for (int i = 0; i < kPairs; ++i) {
    testing::write_file(root / ("top" + std::to_string(i) + ".download"), "1");
    testing::write_file(root / ("sub" + std::to_string(i)) / "inner.download", "2");
  }
  const auto child = testing::run_child("CleanUpWithOneDescriptorLeft", {root.string()});
  EXPECT_EQ(child.exit_code, 2 * kPairs) << child.err;
  for (int i = 0; i < kPairs; ++i) {
    EXPECT_FALSE(fs::exists(root / ("top" + std::to_string(i) + ".download"))) << i;
    EXPECT_FALSE(fs::exists(root / ("sub" + std::to_string(i)) / "inner.download")) << i;
  }
}

TEST_F(StaleCleanup, ReadOnlyFolderGivesTheSystemError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root deletes files in read-only folders";
  testing::write_file(root / "locked" / "a.download", "1");
  fs::permissions(root / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  StalePartialCleanup r = remove_stale_partial_downloads(root);
  fs::permissions(root / "locked", fs::perms::owner_all);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->find("Permission denied (os error 13)"), std::string::npos) << *r.error;
}

}  // namespace
}  // namespace launcher
