/*
 * Checks what read_file_metadata reports about real files in a temporary folder: length, kind,
 * modification time and inode. Times are set explicitly before reading, so the expected values do
 * not depend on the clock.
 */
#include "platform/file_metadata.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/process_runner.hpp"

namespace launcher::platform {
namespace {

using launcher::testing::TempDir;
using launcher::testing::write_file;

// Sets only the modification time; UTIME_OMIT leaves the access time as it was. A failed ASSERT
// here returns from this helper alone, so the calling test goes on with the failure recorded.
void set_mtime(const std::filesystem::path& path, time_t sec, long nsec) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileMetadata, GivesLengthAndWholeSecondsRoundedDown) {
  TempDir dir;
  const auto file = dir / "data.bin";
  write_file(file, "12345");
  struct Case {
    time_t sec;
    long nsec;
    int64_t want_sec;
    uint32_t want_nsec;
  };
  const Case cases[] = {
      {1'700'000'000, 999'999'999, 1'700'000'000, 999'999'999},
      {0, 0, 0, 0},
      {0, 500'000'000, 0, 500'000'000},
      // Before 1970 the seconds are the floor: half a second before the epoch is second -1.
      {-1, 500'000'000, -1, 500'000'000},
      {-86'400, 0, -86'400, 0},
  };
  for (const auto& c : cases) {
    // The file is written once before the loop, since another write would replace the time set
    // here.
    set_mtime(file, c.sec, c.nsec);
    auto m = read_file_metadata(file);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->length, 5u);
    EXPECT_TRUE(m->regular_file);
    EXPECT_EQ(m->modified_unix_sec, c.want_sec) << c.sec;
    EXPECT_EQ(m->modified_nsec, c.want_nsec) << c.sec;
  }
}

TEST(FileMetadata, TellsFoldersAndReplacedFilesApart) {
  TempDir dir;
  auto folder = read_file_metadata(dir.path());
  ASSERT_TRUE(folder.ok());
  EXPECT_FALSE(folder->regular_file);

  const auto file = dir / "a";
  write_file(file, "x");
  auto first = read_file_metadata(file);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(read_file_metadata(file).value(), *first);
  // The new file is made while the old one still exists, so their inodes must differ. Removing the
  // old file first could let the file system reuse its number.
  write_file(dir / "b", "y");
  std::filesystem::rename(dir / "b", file);
  auto second = read_file_metadata(file);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->inode, first->inode);
}

TEST(FileMetadata, MissingFileIsTheSystemsError) {
  TempDir dir;
  auto m = read_file_metadata(dir / "missing");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace launcher::platform
