#include "platform/unsynced_replace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/process_runner.hpp"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The pieces become the file whole under its name; a piece that cannot be written, or a folder that
// is not there, leaves the old file as it was and no temporary file beside it.
TEST(UnsyncedReplace, PiecesReplaceTheFileWholeAndFailuresLeaveItAsItWas) {
  TempDir dir;
  const fs::path target = dir / "cache.json";
  write_file(target, "old");

  const std::string middle(100000, 'a');
  ASSERT_TRUE(replace_file_unsynced(target, [&middle](const PieceSink& sink) {
                for (std::string_view piece : {std::string_view("{"), std::string_view(middle), std::string_view("}")}) {
                  if (!sink(piece)) return;
                }
              }).ok());
  EXPECT_EQ(read_file(target), "{" + std::string(100000, 'a') + "}");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cache.json"});

  const Status missing = replace_file_unsynced(dir / "no-such-folder" / "cache.json",
                                               [](const PieceSink& sink) { sink("x"); });
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();

  // A target that is a folder cannot be renamed over: the temporary file goes again.
  fs::create_directory(dir / "folder");
  EXPECT_FALSE(replace_file_unsynced(dir / "folder", [](const PieceSink& sink) { sink("x"); }).ok());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"cache.json", "folder"}));
}

}  // namespace
}  // namespace launcher::platform
