#include "platform/executable_replace.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "platform/executable_path.hpp"
#include "shared/os_error.hpp"
#include "support/child_process.hpp"
#include "support/fuse_mount.hpp"
#include "support/process_runner.hpp"

extern char** environ;

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

void copy_with_mode(const fs::path& from, const fs::path& to, unsigned mode) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(mode));
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

char process_state(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Waits until `pid` runs the program at `program` (its exec has happened).
bool runs_program(pid_t pid, const fs::path& program) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ExecutableReplace, ReplacesAProgramWhileItRuns) {
  TempDir dir;
  const fs::path program = dir / "launcher";
  const fs::path replacement = dir / "launcher_update.download.exe";
  copy_with_mode("/bin/sleep", program, 0751);
  copy_with_mode("/bin/true", replacement, 0644);

  std::string prog = program.string();
  std::string seconds = "3";
  char* argv[] = {prog.data(), seconds.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(runs_program(pid, program));
  const ino_t old_inode = inode_of(program);

  auto replaced = replace_executable_file(replacement, program);
  ASSERT_TRUE(replaced.ok()) << replaced.error();

  // The path holds a new file with the new content and the old file's permission bits.
  EXPECT_NE(inode_of(program), old_inode);
  EXPECT_EQ(read_file(program), read_file("/bin/true"));
  EXPECT_EQ(mode_of(program), 0751u);
  // The new file is the caller's to remove; nothing else is left in the folder.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"launcher", "launcher_update.download.exe"}));

  // The running process keeps its (now unlinked) image and ends normally.
  EXPECT_NE(process_state(pid), 'Z');
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string(), prog + " (deleted)");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The replaced file runs as the new program: "true" with an argument ends with 0, "sleep" would
  // refuse the word.
  EXPECT_EQ(testing::run_process({prog, "word"}).exit_code, 0);
}

TEST(ExecutableReplace, CreatesTheTargetWithTheNewFilesBitsWhenThereIsNone) {
  TempDir dir;
  copy_with_mode("/bin/true", dir / "new", 0700);
  auto replaced = replace_executable_file(dir / "new", dir / "target");
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_EQ(mode_of(dir / "target"), 0700u);
  EXPECT_EQ(read_file(dir / "target"), read_file("/bin/true"));
}

// On a file system that refuses every mode change but keeps the bits a file is made with (bindfs
// --chmod-deny), the copy is made with the bits it is to have: a replaced launcher stays executable.
TEST(ExecutableReplace, AFileSystemThatRefusesModeChangesKeepsTheTargetsBits) {
  testing::FuseMount mount(testing::FuseKind::NoModeChange);
  if (!mount.mounted()) GTEST_SKIP() << mount.why_not();
  TempDir dir;
  copy_with_mode("/bin/true", dir / "new", 0644);
  const fs::path target = mount / "launcher";
  {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "old", 3), 3);
    ::close(fd);
  }
  ASSERT_EQ(mode_of(target), 0755u) << "bindfs keeps the bits a file is made with";
  ASSERT_NE(::chmod(target.c_str(), 0700), 0) << "bindfs refuses a mode change";
  auto replaced = replace_executable_file(dir / "new", target);
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_EQ(read_file(target), read_file("/bin/true"));
  EXPECT_EQ(mode_of(target), 0755u);
  EXPECT_EQ(testing::run_process({target.string()}).exit_code, 0);
  EXPECT_EQ(names_in(mount.path()), (std::set<std::string>{"launcher"}));
}

// Replaces args[1] (its owner may not read it) with args[0] as the unprivileged user; 0 when done.
LAUNCHER_CHILD_BODY(ReplaceUnreadableTarget) {
  if (::geteuid() == 0 && !testing::become_unprivileged()) return 2;
  auto replaced = replace_executable_file(args.at(0), args.at(1));
  if (!replaced.ok()) {
    std::fprintf(stderr, "replace: %s\n", replaced.error().c_str());
    return 3;
  }
  return 0;
}

// A target whose owner may not read it (mode 000) is replaced all the same: the copy is flushed
// through the descriptor that wrote it, never opened again by name. Root reads any file: the
// replacement runs as an unprivileged user.
TEST(ExecutableReplace, ATargetItsOwnerMayNotReadIsReplaced) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0777));
  copy_with_mode("/bin/true", dir / "new", 0644);
  write_file(dir / "target", "old");
  ASSERT_TRUE(testing::hand_to_unprivileged(dir / "new"));
  ASSERT_TRUE(testing::hand_to_unprivileged(dir / "target"));
  fs::permissions(dir / "target", fs::perms(0));
  const auto child = testing::run_child("ReplaceUnreadableTarget", {(dir / "new").string(), (dir / "target").string()});
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(mode_of(dir / "target"), 0u);
  EXPECT_EQ(read_file(dir / "target"), read_file("/bin/true"));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"new", "target"}));
}

// The copy is locked from its creation until it takes the target's name: a start-up clean-up (of
// this process's id too, which it takes for an earlier process's) leaves it alone.
TEST(ExecutableReplace, TheCopyIsLockedWhileItIsAtWork) {
  TempDir dir;
  write_file(dir / "launcher", "old");
  auto copy = ReplacementCopy::create(dir / "launcher", 0755);
  ASSERT_TRUE(copy.ok()) << copy.error();
  const fs::path made = copy->path();
  EXPECT_EQ(made.parent_path(), dir.path());
  EXPECT_TRUE(made.filename().string().starts_with(".launcher.replace-" + std::to_string(::getpid()) + "-"));
  EXPECT_EQ(mode_of(made), 0755u);
  remove_abandoned_replacement_copies(dir / "launcher");
  EXPECT_TRUE(fs::exists(made));
  ASSERT_EQ(::write(copy->descriptor(), "new", 3), 3);
  ASSERT_TRUE(copy->rename_onto(dir / "launcher").ok());
  EXPECT_EQ(read_file(dir / "launcher"), "new");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"launcher"}));
  // One that is given up is removed.
  { auto dropped = ReplacementCopy::create(dir / "launcher", 0755); }
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"launcher"}));
}

TEST(ExecutableReplace, FailedStepsLeaveTheTargetAndNoCopy) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    fs::path new_file;  // relative to the folder
    fs::path target;
    int error;
  } cases[] = {
      {"new file missing", [](const TempDir& d) { write_file(d / "target", "old"); }, "missing", "target", ENOENT},
      {"new file is a folder",
       [](const TempDir& d) {
         write_file(d / "target", "old");
         fs::create_directory(d / "folder");
       },
       "folder", "target", EISDIR},
      {"target folder missing", [](const TempDir& d) { write_file(d / "new", "new"); }, "new", "absent/target",
       ENOENT},
      {"target folder is a file",
       [](const TempDir& d) {
         write_file(d / "new", "new");
         write_file(d / "plain", "plain");
       },
       "new", "plain/target", ENOTDIR},
      // The copy is written before the rename fails: it must be removed again.
      {"target is a folder with files",
       [](const TempDir& d) {
         write_file(d / "new", "new");
         write_file(d / "target" / "inside", "x");
       },
       "new", "target", EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir);
    const auto before = names_in(dir.path());
    const bool target_was_file = fs::is_regular_file(dir / c.target);
    const std::string target_content = target_was_file ? read_file(dir / c.target) : "";

    auto replaced = replace_executable_file(dir / c.new_file, dir / c.target);
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error(), os_error_text(c.error));
    EXPECT_EQ(names_in(dir.path()), before);
    if (target_was_file) {
      EXPECT_EQ(read_file(dir / c.target), target_content);
    }
    if (fs::is_directory(dir / "target")) {
      EXPECT_EQ(read_file(dir / "target" / "inside"), "x");
    }
  }
}

// Keeps a backup of args[0] at args[1] as the unprivileged user, who may not link the target; 0 when
// it ends as asked: kept for an expected error of 0 (args[2]), failed with that error's text otherwise.
LAUNCHER_CHILD_BODY(KeepBackupAsUnprivilegedUser) {
  const fs::path target = args.at(0);
  const fs::path backup = args.at(1);
  const int expected_error = std::stoi(args.at(2));
  if (!testing::become_unprivileged()) return 2;
  if (::link(target.c_str(), (target.parent_path() / "probe").c_str()) == 0 || errno != EPERM) return 3;
  Status kept = keep_executable_backup(target, backup);
  if (expected_error == 0) return kept.ok() ? 0 : 4;
  return !kept.ok() && kept.error() == os_error_text(expected_error) ? 0 : 5;
}

// Where no hard link can be made (FAT, exFAT; here the kernel's refusal to link another user's
// file), the backup is a flushed copy with the target's bits, and it can be put back.
TEST(ExecutableReplace, BackupIsACopyWhereNoHardLinkCanBeMade) {
  if (!testing::links_to_others_files_refused()) GTEST_SKIP() << "needs root and fs.protected_hardlinks = 1";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0777));
  const fs::path target = dir / "launcher";
  const fs::path backup = dir / ".previous";
  copy_with_mode("/bin/true", target, 0755);  // root's: the user below may read it, not write it
  write_file(backup, "left by an earlier run");

  auto keep_as_user = [&](int expected_error) {
    return testing::run_child("KeepBackupAsUnprivilegedUser",
                              {target.string(), backup.string(), std::to_string(expected_error)});
  };
  const auto kept = keep_as_user(0);
  ASSERT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_NE(inode_of(backup), inode_of(target));
  EXPECT_EQ(read_file(backup), read_file("/bin/true"));
  EXPECT_EQ(mode_of(backup), 0755u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"launcher", ".previous"}));

  write_file(target, "a new launcher that would not start");
  ASSERT_TRUE(restore_executable_backup(backup, target).ok());
  EXPECT_EQ(read_file(target), read_file("/bin/true"));
  EXPECT_EQ(mode_of(target), 0755u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"launcher"}));

  // A file of root's that the user cannot even read: neither a link nor a copy, and nothing is left
  // behind.
  fs::remove(target);
  copy_with_mode("/bin/true", target, 0711);
  const auto refused = keep_as_user(EACCES);
  EXPECT_EQ(refused.exit_code, 0) << refused.err;
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"launcher"}));
}

TEST(ExecutableReplace, RecognisesTheRunningExecutable) {
  const fs::path exe = executable_path();
  ASSERT_FALSE(exe.empty());
  TempDir dir;
  fs::create_symlink(exe, dir / "link");
  write_file(dir / "other", "x");
  std::string upper = exe.filename().string();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    fs::path path;
    bool expected;
  } cases[] = {
      {exe, true},
      {exe.parent_path() / "." / exe.filename(), true},
      {dir / "link", true},
      {dir / "other", false},
      {dir / "missing", false},
      {exe.parent_path() / upper, false},  // file names are case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(is_running_executable(c.path), c.expected) << c.path;
  // A second hard link is the same file under another name: not the one the replacement writes.
  std::error_code ec;
  fs::create_hard_link(exe, dir / "hard", ec);
  if (!ec) {
    EXPECT_FALSE(is_running_executable(dir / "hard"));
  }
}

TEST(ExecutableReplace, OrdinaryStartIsNoReplacementHelper) {
  std::string name = "launcher";
  char* argv[] = {name.data(), nullptr};
  EXPECT_FALSE(finish_replacement_helper(1, argv));
}

}  // namespace
}  // namespace launcher::platform
