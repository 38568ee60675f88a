#include "user/window/preview_file_watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/process_runner.hpp"

namespace launcher {
namespace {

void set_mtime(const std::filesystem::path& path, time_t sec, long nsec) {
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(PreviewFileWatch, NoticesEachSaveAndNothingElse) {
  testing::TempDir dir;
  const auto page = dir / "user-index.html";
  testing::write_file(page, "<p>one</p>");
  set_mtime(page, 1700000000, 0);
  PreviewFileWatch watch(page);
  EXPECT_FALSE(watch.changed()) << "an unchanged file";

  set_mtime(page, 1700000000, 1);
  EXPECT_TRUE(watch.changed()) << "one nanosecond later";
  EXPECT_FALSE(watch.changed());

  // Rewritten in place with the same size and the old time put back: nothing to see.
  testing::write_file(page, "<p>two</p>");
  set_mtime(page, 1700000000, 1);
  EXPECT_FALSE(watch.changed());

  // Deleted: the watch keeps looking without reporting.
  std::filesystem::remove(page);
  EXPECT_FALSE(watch.changed());
  EXPECT_FALSE(watch.changed());

  // Back with a new time: a change.
  testing::write_file(page, "<p>three</p>");
  set_mtime(page, 1700000100, 0);
  EXPECT_TRUE(watch.changed());

  // Same time, other size (an editor that kept the time): a change too.
  testing::write_file(page, "<p>three, longer</p>");
  set_mtime(page, 1700000100, 0);
  EXPECT_TRUE(watch.changed());

  // Replaced by another file (write beside, rename over) with the same time and size.
  testing::write_file(dir / "next.html", "<p>three, LONGER</p>");
  set_mtime(dir / "next.html", 1700000100, 0);
  std::filesystem::rename(dir / "next.html", page);
  EXPECT_TRUE(watch.changed());
}

TEST(PreviewFileWatch, AFileMissingAtTheStartCountsAsChangedOnceItAppears) {
  testing::TempDir dir;
  PreviewFileWatch watch(dir / "user-index.html");
  EXPECT_FALSE(watch.changed());
  testing::write_file(dir / "user-index.html", "<p>x</p>");
  EXPECT_TRUE(watch.changed());
  EXPECT_FALSE(watch.changed());
}

}  // namespace
}  // namespace launcher
