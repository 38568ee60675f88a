#include "platform/file_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "platform/file_io.hpp"
#include "platform/file_metadata.hpp"
#include "shared/os_error.hpp"
#include "support/child_process.hpp"
#include "support/fuse_mount.hpp"
#include "support/process_runner.hpp"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(FileInstall, RenamesOverTheTargetKeepingItsBits) {
  TempDir dir;
  write_file(dir / "game.bin", "old");
  fs::permissions(dir / "game.bin", fs::perms(0755));
  write_file(dir / "game.bin.download", "new");
  fs::permissions(dir / "game.bin.download", fs::perms(0600));
  const ino_t downloaded = stat_of(dir / "game.bin.download").st_ino;
  // A reader of the old file keeps seeing it whole: the old file is replaced, not emptied.
  int old_fd = ::open((dir / "game.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_fd, 0);

  auto installed = install_file(dir / "game.bin.download", dir / "game.bin");
  ASSERT_TRUE(installed.ok()) << installed.error();

  EXPECT_EQ(read_file(dir / "game.bin"), "new");
  EXPECT_EQ(stat_of(dir / "game.bin").st_mode & 07777, 0755u);
  EXPECT_EQ(stat_of(dir / "game.bin").st_ino, downloaded);  // moved, not copied
  EXPECT_FALSE(fs::exists(dir / "game.bin.download"));
  char buf[8] = {};
  EXPECT_EQ(::read(old_fd, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "old");
  ::close(old_fd);
}

TEST(FileInstall, NewTargetKeepsTheSourceBits) {
  TempDir dir;
  write_file(dir / "new.download", "new");
  fs::permissions(dir / "new.download", fs::perms(0640));
  ASSERT_TRUE(install_file(dir / "new.download", dir / "new").ok());
  EXPECT_EQ(stat_of(dir / "new").st_mode & 07777, 0640u);
}

TEST(FileInstall, GivenModeAppliesOnlyToANewTarget) {
  TempDir dir;
  // No target: exactly the given bits, whatever the download was created with.
  write_file(dir / "tool.download", "new");
  fs::permissions(dir / "tool.download", fs::perms(0600));
  ASSERT_TRUE(install_file(dir / "tool.download", dir / "tool", kNewExecutableMode).ok());
  EXPECT_EQ(stat_of(dir / "tool").st_mode & 07777, 0755u);
  write_file(dir / "data.download", "new");
  fs::permissions(dir / "data.download", fs::perms(0600));
  ASSERT_TRUE(install_file(dir / "data.download", dir / "data", kNewFileMode).ok());
  EXPECT_EQ(stat_of(dir / "data").st_mode & 07777, 0644u);
  // An existing target keeps its own bits.
  write_file(dir / "tool.download", "newer");
  ASSERT_TRUE(install_file(dir / "tool.download", dir / "data", kNewExecutableMode).ok());
  EXPECT_EQ(stat_of(dir / "data").st_mode & 07777, 0644u);
  EXPECT_EQ(read_file(dir / "data"), "newer");
}

TEST(FileInstall, FailureLeavesTargetAndSource) {
  struct Case {
    const char* name;
    fs::path target;
    int error;
  } cases[] = {
      {"target is a folder with files", "folder", EISDIR},
      {"target folder missing", "absent/file", ENOENT},
      {"target folder is a file", "plain/file", ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "folder" / "inside", "x");
    write_file(dir / "plain", "plain");
    write_file(dir / "result.download", "new");
    auto installed = install_file(dir / "result.download", dir / c.target);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), os_error_text(c.error));
    EXPECT_EQ(read_file(dir / "result.download"), "new");
    EXPECT_EQ(read_file(dir / "folder" / "inside"), "x");
    EXPECT_EQ(read_file(dir / "plain"), "plain");
  }
  TempDir dir;
  write_file(dir / "target", "old");
  auto missing = install_file(dir / "missing", dir / "target");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), os_error_text(ENOENT));
  EXPECT_EQ(read_file(dir / "target"), "old");
}

// A folder flush reports what stops it; a folder that can be opened flushes, and a file system
// without a flush for folders (its fsync answers EINVAL, as /proc's does) has nothing to flush.
TEST(FileInstall, AFolderFlushReportsItsError) {
  TempDir dir;
  EXPECT_TRUE(flush_folder(dir.path()).ok());
  Status missing = flush_folder(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), os_error_text(ENOENT));
  Status no_folder_flush = flush_folder("/proc");
  EXPECT_TRUE(no_folder_flush.ok()) << no_folder_flush.error();
}

// On a file system that keeps no Unix modes a file is installed with the bits it gives, and the
// refusal is told to the caller; where modes are kept nothing is told.
TEST(FileInstall, AFileSystemWithoutModesTakesTheFileWithItsOwnBits) {
  TempDir dir;
  write_file(dir / "data.download", "new");
  auto kept = take_install_mode(dir / "data.download", dir / "data", kNewFileMode);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_FALSE(kept->not_kept.has_value());
  // Any other refusal is an error of the install.
  auto missing = take_install_mode(dir / "missing.download", dir / "data", kNewFileMode);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), os_error_text(ENOENT));
  struct Case {
    const char* name;
    testing::FuseKind kind;
    int refusal;
  } cases[] = {
      {"FAT through fusefat", testing::FuseKind::FatImage, ENOSYS},
      {"bindfs refusing every mode change", testing::FuseKind::NoModeChange, EPERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FuseMount mount(c.kind);
    if (!mount.mounted()) GTEST_SKIP() << mount.why_not();
    for (const bool target_exists : {false, true}) {
      SCOPED_TRACE(target_exists ? "over a file" : "a new file");
      if (target_exists) write_file(mount / "data.bin", "old");
      write_file(mount / "data.bin.download", "new");
      auto taken = take_install_mode(mount / "data.bin.download", mount / "data.bin", kNewFileMode);
      ASSERT_TRUE(taken.ok()) << taken.error();
      ASSERT_TRUE(taken->not_kept.has_value());
      EXPECT_EQ(*taken->not_kept, os_error_text(c.refusal));
      auto installed = install_file(mount / "data.bin.download", mount / "data.bin", kNewExecutableMode);
      ASSERT_TRUE(installed.ok()) << installed.error();
      EXPECT_TRUE(installed->folder_flushed.ok()) << installed->folder_flushed.error();
      EXPECT_EQ(read_file(mount / "data.bin"), "new");
    }
  }
}

// Installs a new file over args[0] (its owner may not read it) as the unprivileged user; 0 when it
// is in place.
LAUNCHER_CHILD_BODY(InstallOverUnreadableTarget) {
  if (::geteuid() == 0 && !testing::become_unprivileged()) return 2;
  const fs::path target = args.at(0);
  const fs::path source = target.parent_path() / "reporter.download";
  if (temporary_bits_for(target, kNewExecutableMode) != 0600u) return 5;
  {
    auto out = File::open(source, File::Mode::CreateNew, temporary_bits_for(target, kNewFileMode));
    if (!out || !out->write_all("new").ok() || !out->close().ok()) return 3;
  }
  auto installed = install_file(source, target);
  if (!installed.ok()) {
    std::fprintf(stderr, "install: %s\n", installed.error().c_str());
    return 4;
  }
  return 0;
}

// A target whose owner may not read it (mode 000, as some players set on a crash reporter) is
// installed over all the same: its new file takes those bits and is flushed through the descriptor
// opened before the change. Root reads any file: the install runs as an unprivileged user.
TEST(FileInstall, ATargetItsOwnerMayNotReadIsInstalledOver) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0777));
  const fs::path target = dir / "reporter";
  write_file(target, "old");
  ASSERT_TRUE(testing::hand_to_unprivileged(target));
  fs::permissions(target, fs::perms(0));
  const auto child = testing::run_child("InstallOverUnreadableTarget", {target.string()});
  EXPECT_EQ(child.exit_code, 0) << child.err;
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);
  EXPECT_FALSE(fs::exists(dir / "reporter.download"));
}

// The bits a temporary file is made with: its target's (or the new file's), and its owner's read and
// write, which the download needs.
TEST(FileInstall, TemporaryFilesAreMadeWithTheTargetsBits) {
  TempDir dir;
  EXPECT_EQ(temporary_bits_for(dir / "none", kNewFileMode), 0644u);
  EXPECT_EQ(temporary_bits_for(dir / "none", kNewExecutableMode), 0755u);
  write_file(dir / "tool", "x");
  fs::permissions(dir / "tool", fs::perms(0750));
  EXPECT_EQ(temporary_bits_for(dir / "tool", kNewFileMode), 0750u);
  fs::permissions(dir / "tool", fs::perms(0444));
  EXPECT_EQ(temporary_bits_for(dir / "tool", kNewFileMode), 0644u);
  EXPECT_EQ(temporary_bits_for(dir / "missing" / "x", kNewExecutableMode), 0755u);
}

// The name still holds the file that was checked: the same file untouched passes; another file put
// at the name, or the same file written again, does not.
TEST(FileInstall, CheckSameFileTellsAReplacedOrRewrittenFile) {
  TempDir dir;
  const fs::path file = dir / "data.download";
  write_file(file, "checked");
  auto checked = read_file_metadata(file);
  ASSERT_TRUE(checked.ok());
  const FileIdentity identity = file_identity(*checked);
  EXPECT_TRUE(check_same_file(file, identity).ok());
  ASSERT_EQ(::chmod(file.c_str(), 0755), 0);  // its bits are the install's own business
  EXPECT_TRUE(check_same_file(file, identity).ok());

  write_file(dir / "other", "checked");
  fs::rename(dir / "other", file);
  Status replaced = check_same_file(file, identity);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), kReplacedAfterCheckText);

  auto now = read_file_metadata(file);
  ASSERT_TRUE(now.ok());
  const FileIdentity second = file_identity(*now);
  struct timespec times[2] = {{0, UTIME_OMIT}, {now->modified_unix_sec + 1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);  // as a write a moment later would
  EXPECT_FALSE(check_same_file(file, second).ok());
  Status gone = check_same_file(dir / "missing", second);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), os_error_text(ENOENT));
}

}  // namespace
}  // namespace launcher::platform
