/*
 * Starts real child processes and compares what a recording script notes about itself (pid,
 * working folder, arguments) with what the starter returned, then checks that the ended child is
 * collected. Refused starts are compared with the system's own text for an errno value. Path
 * resolution is checked apart, without starting anything.
 */
#include "platform/process_start.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "shared/os_error.hpp"
#include "support/process_runner.hpp"
#include "support/recording_script.hpp"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using testing::RecordingScript;
using testing::TempDir;

TEST(ProcessStart, StartsWithoutArgumentsInTheWorkingFolderAndCollectsTheEnd) {
  TempDir dir;
  fs::create_directories(dir / "game" / "system");
  RecordingScript script(dir / "game" / "system" / "client.sh");

  StartResult result = start_program(script.path(), dir / "game");
  ASSERT_EQ(result.kind, StartKind::Started) << result.error_text;

  auto record = script.wait_for_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, result.pid);
  EXPECT_EQ(record->cwd, fs::canonical(dir / "game").string());
  EXPECT_TRUE(record->args.empty());
  EXPECT_TRUE(testing::child_collected(result.pid));
}

TEST(ProcessStart, RelativeProgramCountsFromTheCurrentFolder) {
  TempDir dir;
  fs::create_directories(dir / "game" / "bin");
  RecordingScript script(dir / "game" / "bin" / "client.sh");
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  // Program and working folder both count from the current folder. Were the program looked up from
  // the new working folder instead, the path would become game/game/bin/client.sh, which does not
  // exist.
  StartResult result = start_program("game/bin/client.sh", "game");
  // The current folder belongs to the whole process, so it is put back before the first ASSERT,
  // which would leave the test early and keep later tests in the temporary folder.
  fs::current_path(previous);
  ASSERT_EQ(result.kind, StartKind::Started) << result.error_text;
  auto record = script.wait_for_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->cwd, fs::canonical(dir / "game").string());
  EXPECT_TRUE(testing::child_collected(result.pid));
}

TEST(ProcessStart, RefusedStartsGiveTheSystemsText) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  testing::write_file(dir / "plain.txt", "not a program");
  struct Case {
    fs::path program;
    fs::path working_folder;
    int error;
  } cases[] = {
      {dir / "missing", dir.path(), ENOENT},
      {dir / "folder", dir.path(), EACCES},
      {dir / "plain.txt", dir.path(), EACCES},  // not executable
      {"/bin/true", dir / "no-such-folder", ENOENT},
  };
  // A missing working folder gives the same ENOENT text as a missing program, so the text alone
  // does not tell which of the two was absent.
  for (const auto& c : cases) {
    StartResult result = start_program(c.program, c.working_folder);
    EXPECT_EQ(result.kind, StartKind::Failed) << c.program;
    EXPECT_EQ(result.error_text, os_error_text(c.error)) << c.program;
  }
}

TEST(ProcessStart, FullPathIsCanonical) {
  TempDir dir;
  fs::create_directory(dir / "game");
  fs::create_directory_symlink(dir / "game", dir / "link");
  // The link is followed to "game", ".." leads back to the temporary folder, and the second "link"
  // is followed again, so the result must hold neither a link nor a "..".
  auto resolved = full_path(dir / "link" / ".." / "link");
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  EXPECT_EQ(*resolved, fs::canonical(dir / "game"));
  auto missing = full_path(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), os_error_text(ENOENT));
}

}  // namespace
}  // namespace launcher::platform
