#include "platform/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/process_runner.hpp"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A file written whole replaces the old one under its name (a reader of the old one keeps it), and no
// other name ever appears in the folder.
TEST(FileWhole, ReplacesUnderItsNameAndLeavesNothingElse) {
  TempDir dir;
  const fs::path target = dir / "ab" / "chunk.zst";
  fs::create_directories(target.parent_path());

  ASSERT_TRUE(write_file_whole(target, "first").ok());
  EXPECT_EQ(read_file(target), "first");

  int old_fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_fd, 0);
  const std::string big(3 << 20, 'x');
  ASSERT_TRUE(write_file_whole(target, big).ok());
  EXPECT_TRUE(read_file(target) == big);
  char seen[8] = {};
  EXPECT_EQ(::pread(old_fd, seen, sizeof seen, 0), 5);
  EXPECT_EQ(std::string(seen, 5), "first") << "the old file was replaced, not rewritten";
  ::close(old_fd);

  write_file(dir / "source.bin", "copied bytes");
  ASSERT_TRUE(copy_file_whole(dir / "source.bin", target).ok());
  EXPECT_EQ(read_file(target), "copied bytes");
  EXPECT_EQ(read_file(dir / "source.bin"), "copied bytes");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"chunk.zst"});

  // Failures name the system's reason and create nothing.
  Status no_folder = write_file_whole(dir / "missing" / "x.zst", "x");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error(), "No such file or directory (os error 2)");
  Status no_source = copy_file_whole(dir / "none", dir / "copy.zst");
  ASSERT_FALSE(no_source.ok());
  EXPECT_EQ(no_source.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "copy.zst"));

  ASSERT_TRUE(rename_file(dir / "source.bin", target).ok());
  EXPECT_EQ(read_file(target), "copied bytes");
  EXPECT_FALSE(fs::exists(dir / "source.bin"));
}

TEST(FileWrites, AtAnOffsetAndCutBack) {
  TempDir dir;
  const fs::path path = dir / "out";
  auto file = File::open(path, File::Mode::CreateTruncate);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->write_all_at(0, "head-").ok());
  ASSERT_TRUE(file->write_all_at(5, "tail").ok());
  ASSERT_TRUE(file->write_all_at(2, "AD").ok());
  EXPECT_EQ(read_file(path), "heAD-tail");
  ASSERT_TRUE(file->truncate(5).ok());
  EXPECT_EQ(read_file(path), "heAD-");
  ASSERT_TRUE(file->write_all_at(5, "end").ok());
  EXPECT_EQ(read_file(path), "heAD-end");
  ASSERT_TRUE(file->close().ok());

  if (fs::exists("/dev/full")) {
    auto full = File::open("/dev/full", File::Mode::Append);
    ASSERT_TRUE(full.ok());
    Status refused = full->write_all_at(0, "x");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "No space left on device (os error 28)");
  }
}

// A new file is made only where nothing stands: a file there (or a link, even a dangling one) is
// refused with the system's reason and left as it was.
TEST(FileCreateNew, MakesAFileOnlyWhereNothingStands) {
  TempDir dir;
  auto made = File::open(dir / "new", File::Mode::CreateNew);
  ASSERT_TRUE(made.ok()) << made.error();
  ASSERT_TRUE(made->write_all("fresh").ok());
  ASSERT_TRUE(made->close().ok());
  EXPECT_EQ(read_file(dir / "new"), "fresh");

  auto again = File::open(dir / "new", File::Mode::CreateNew);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "File exists (os error 17)");
  EXPECT_EQ(read_file(dir / "new"), "fresh");

  fs::create_symlink(dir / "nowhere", dir / "link");
  EXPECT_FALSE(File::open(dir / "link", File::Mode::CreateNew).ok());
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

}  // namespace
}  // namespace launcher::platform
