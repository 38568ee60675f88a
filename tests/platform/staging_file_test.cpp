/*
 * Checks a staging file through its whole life: creation over whatever holds the name, writing and
 * reading back, refusal while another holder has it open, and release when that holder is
 * destroyed. A neighbouring file shows that nothing is written through a link.
 */
#include "platform/staging_file.hpp"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "support/process_runner.hpp"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(StagingFile, ReplacesWhateverWasThereWithAFreshOwnerOnlyFile) {
  TempDir dir;
  const fs::path path = dir / "staging";
  const fs::path victim = dir / "victim";
  write_file(victim, "keep");

  for (const char* before : {"nothing", "stale file", "link to another file", "dangling link"}) {
    SCOPED_TRACE(before);
    // Removes the entry left by the round before; for a link this takes the link and not its
    // target. In the first round there is nothing to remove, which is no error.
    fs::remove(path);
    const std::string b = before;
    if (b == "stale file") write_file(path, "old bytes");
    if (b == "link to another file") fs::create_symlink(victim, path);
    if (b == "dangling link") fs::create_symlink(dir / "gone", path);

    auto file = StagingFile::create(path);
    ASSERT_TRUE(file.ok()) << file.error();
    ASSERT_TRUE(file->write_all("new bytes").ok());
    ASSERT_TRUE(file->flush().ok());
    EXPECT_EQ(read_file(path), "new bytes");
    EXPECT_EQ(read_file(victim), "keep");
    // Creation that followed the dangling link would have made this file.
    EXPECT_FALSE(fs::exists(dir / "gone"));
    struct stat st {};
    // lstat does not follow links, so a regular file here proves that the link itself was
    // replaced. The mask 077 covers all rights of group and others.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);

    char buffer[16];
    // Offset 4 skips "new " and leaves five bytes, so a read that asks for 16 returns 5 and is no
    // error.
    auto got = file->read_at(4, buffer, sizeof(buffer));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::string(buffer, *got), "bytes");
  }
}

TEST(StagingFile, IsRefusedWhileAnotherHoldsItAndFreeOnceClosed) {
  TempDir dir;
  const fs::path path = dir / "staging";
  EXPECT_FALSE(staging_file_in_use(path));
  {
    auto first = StagingFile::create(path);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(first->write_all("downloading").ok());
    EXPECT_TRUE(staging_file_in_use(path));

    auto second = StagingFile::create(path);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), std::string(kStagingInUseText) + " (" + path.string() + ")");
    // The refused attempt must not have emptied or replaced the holder's file.
    EXPECT_EQ(read_file(path), "downloading");
  }
  EXPECT_FALSE(staging_file_in_use(path));
  EXPECT_TRUE(StagingFile::create(path).ok());
}

TEST(StagingFile, AFolderInTheWayIsTheSystemsError) {
  TempDir dir;
  // The entry inside keeps the folder from being removed as an empty one could be, so the name
  // stays taken.
  fs::create_directories(dir / "staging" / "inside");
  auto file = StagingFile::create(dir / "staging");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "File exists (os error 17)");
}

}  // namespace
}  // namespace launcher::platform
