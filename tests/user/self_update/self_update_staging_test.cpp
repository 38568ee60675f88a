#include "user/self_update/self_update_staging.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <stdexcept>

#include "platform/staging_file.hpp"
#include "shared/os_error.hpp"
#include "support/log_capture.hpp"
#include "support/process_runner.hpp"
#include "user/runtime/logging.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;
using testing::write_file;

TEST(UpdateStagingPath, BesideTheExecutableOrInTheTemporaryFolder) {
  EXPECT_EQ(update_staging_path("/opt/korvex/Launcher", "/tmp"), "/opt/korvex/launcher_update.download.exe");
  EXPECT_EQ(update_staging_path("Launcher", "/tmp"), "/tmp/launcher_update_new.exe");
}

TEST(CleanUpdateStaging, RemovesLeftoversAndLogsOnlyTheFileBesideTheExecutable) {
  enum Left { kNone, kFile, kStuck };  // kStuck: a folder with files, which cannot be removed
  struct Case {
    const char* name;
    bool exe_has_folder;
    bool exe_known;
    Left beside;
    bool in_temp;
    bool beside_removed;
    bool temp_removed;
    std::vector<std::string> log;  // "<level> <message>", {dir} stands for the staging path
  } cases[] = {
      {"nothing left", true, true, kNone, false, false, false, {}},
      {"both left", true, true, kFile, true, true, true, {"info Удалён стейджинг обновления {dir}"}},
      {"only the temporary one", true, true, kNone, true, false, true, {}},
      {"beside cannot be removed", true, true, kStuck, true, false, true,
       {"debug Стейджинг обновления не удалён {dir}: " + os_error_text(ENOTEMPTY)}},
      {"executable without folder", false, true, kFile, true, false, true, {}},
      {"executable path unknown", true, false, kFile, true, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "app");
    fs::create_directories(dir / "tmp");
    const fs::path beside = dir / "app" / "launcher_update.download.exe";
    const fs::path in_temp = dir / "tmp" / "launcher_update_new.exe";
    if (c.beside == kFile) write_file(beside, "partial");
    if (c.beside == kStuck) write_file(beside / "inside", "x");
    if (c.in_temp) write_file(in_temp, "partial");
    // An executable named without a folder is looked for in the current folder; keep a staging
    // file there that must survive.
    const fs::path previous = fs::current_path();
    fs::current_path(dir / "app");

    fs::path exe = !c.exe_known ? fs::path() : c.exe_has_folder ? dir / "app" / "Launcher" : fs::path("Launcher");
    std::vector<std::string> log;
    {
      LogCapture capture({logging::kSelfUpdater, logging::kLauncher});
      clean_update_staging(exe, dir / "tmp");
      for (const auto& r : capture.records()) {
        EXPECT_EQ(r.target, logging::kSelfUpdater);
        log.push_back(std::string(spdlog::level::to_string_view(r.level).data()) + " " + r.message);
      }
    }
    fs::current_path(previous);

    std::vector<std::string> expected;
    for (std::string line : c.log) {
      line.replace(line.find("{dir}"), 5, beside.string());
      expected.push_back(line);
    }
    EXPECT_EQ(log, expected);
    if (c.beside != kNone) {
      EXPECT_EQ(fs::exists(beside), !c.beside_removed);
    }
    if (c.in_temp) {
      EXPECT_EQ(fs::exists(in_temp), !c.temp_removed);
    }
  }
}

TEST(CleanUpdateStaging, RemovesALeftBackupUnlessAnUpdateIsUnderWay) {
  TempDir dir;
  const fs::path exe = dir / "launcher";
  const fs::path staging = dir / std::string(kUpdateStagingName);
  const fs::path backup = dir / std::string(kUpdateBackupName);
  EXPECT_EQ(update_backup_path(exe), backup);
  EXPECT_EQ(update_backup_path("launcher"), fs::path());

  write_file(backup, "old launcher");
  write_file(staging, "partial");
  clean_update_staging(exe, {});
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_FALSE(fs::exists(staging));

  // Another launcher holds its staging file: its backup may still have to go back in place.
  auto held = platform::StagingFile::create(staging);
  ASSERT_TRUE(held.ok()) << held.error();
  write_file(backup, "old launcher");
  {
    LogCapture capture({logging::kSelfUpdater});
    clean_update_staging(exe, {});
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].level, spdlog::level::debug);
    EXPECT_EQ(capture.records()[0].message, "Стейджинг обновления не удалён " + staging.string() + ": " +
                                                std::string(platform::kStagingInUseText));
  }
  EXPECT_TRUE(fs::exists(backup));
  EXPECT_TRUE(fs::exists(staging));
}

// The id of a process that has ended (and been collected).
long long ended_process_id() {
  pid_t child = 0;
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  if (::posix_spawn(&child, program, nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("spawn failed");
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A replacement of the launcher killed before its rename leaves a whole copy of the launcher beside
// it: removed at the next start once its process is gone, also while another launcher's update
// holds the staging file. A copy whose process still runs, and names of other shapes, stay.
TEST(CleanUpdateStaging, RemovesCopiesOfKilledReplacements) {
  TempDir dir;
  const fs::path exe = dir / "launcher";
  write_file(exe, "launcher");
  auto copy_name = [](long long pid, int n) { return ".launcher.replace-" + std::to_string(pid) + "-" + std::to_string(n); };
  const long long ended = ended_process_id();
  const long long running = ::getppid();
  // This process has replaced nothing yet: a copy under its id is an earlier process's.
  const std::vector<std::string> abandoned = {copy_name(ended, 0), copy_name(ended, 3), copy_name(::getpid(), 0)};
  const std::vector<std::string> kept = {copy_name(running, 0), ".launcher.replace-" + std::to_string(ended),
                                         ".other.replace-" + std::to_string(ended) + "-0",
                                         "launcher.replace-" + std::to_string(ended) + "-0"};
  for (const auto& name : abandoned) write_file(dir / name, "copy");
  for (const auto& name : kept) write_file(dir / name, "copy");
  fs::create_directory(dir / copy_name(ended, 1));  // not a file: left alone

  for (bool update_under_way : {false, true}) {
    SCOPED_TRACE(update_under_way);
    std::optional<platform::StagingFile> held;
    if (update_under_way) {
      auto created = platform::StagingFile::create(dir / std::string(kUpdateStagingName));
      ASSERT_TRUE(created.ok()) << created.error();
      held.emplace(std::move(created).value());
      for (const auto& name : abandoned) write_file(dir / name, "copy");
    }
    clean_update_staging(exe, {});
    for (const auto& name : abandoned) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::is_directory(dir / copy_name(ended, 1)));
    EXPECT_EQ(testing::read_file(exe), "launcher");
  }
}

// A copy whose process id is absent here may belong to a launcher in another process namespace
// that shares the folder: while its maker holds its lock (here a second open of it, since a lock
// belongs to an open file description), the copy stays; once the lock is let go, it goes.
TEST(CleanUpdateStaging, KeepsACopyWhoseMakerHoldsItsLock) {
  TempDir dir;
  const fs::path exe = dir / "launcher";
  write_file(exe, "launcher");
  const fs::path copy = dir / (".launcher.replace-" + std::to_string(ended_process_id()) + "-0");
  write_file(copy, "copy");
  const int held = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  clean_update_staging(exe, {});
  EXPECT_TRUE(fs::exists(copy)) << "a copy another launcher is writing was removed";
  ::close(held);
  clean_update_staging(exe, {});
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(testing::read_file(exe), "launcher");
}

}  // namespace
}  // namespace launcher
