// scripts/screen_settled.sh, with a capture command that plays back a series of screens: it waits for
// the screen to differ from the one before the action and then hold still, whatever the screen shows
// on the way there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process_runner.hpp"

namespace launcher {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::filesystem::path kScript = std::filesystem::path(LAUNCHER_SOURCE_DIR) / "scripts/screen_settled.sh";

// Prints the next of the screens listed in $SCREENS (one word each), the last one for ever after.
constexpr const char* kPlayback = R"(#!/bin/sh
n=$(cat "$COUNTER" 2>/dev/null || echo 0)
echo $((n + 1)) > "$COUNTER"
set -- $SCREENS
shift $(( n < $# ? n : $# - 1 ))
printf '%s' "$1"
)";

struct Outcome {
  int exit_code;
  int pictures;      // taken by the script
  std::string last;  // the screen shown when it ended
};

Outcome settle(const std::string& screens, const std::string& before = "idle") {
  TempDir dir;
  write_file(dir / "playback.sh", kPlayback);
  write_file(dir / "before", before);
  testing::ProcessOptions options;
  options.env_set = {{"SCREENS", screens},     {"COUNTER", (dir / "counter").string()}, {"SETTLE_INTERVAL", "0"},
                     {"SETTLE_STILL", "3"},    {"SETTLE_LIMIT", "40"}};
  auto run = testing::run_process(
      {"/bin/bash", kScript.string(), (dir / "before").string(), dir.path().string(), "/bin/sh", (dir / "playback.sh").string()},
      options);
  EXPECT_EQ(run.err, "");
  const int pictures = std::stoi(read_file(dir / "counter"));
  auto shown = testing::run_process({"/bin/sh", (dir / "playback.sh").string()}, options);
  return {run.exit_code, pictures, shown.out};
}

TEST(ScreenSettled, WaitsPastTheOldScreenAndShortPausesForTheResult) {
  struct Case {
    const char* name;
    std::string screens;
    int exit_code;
    std::string last;
  };
  const std::vector<Case> cases = {
      {"already the result", "done", 0, "done"},
      {"the old screen for a while, then the result", "idle idle idle idle idle idle ready done", 0, "done"},
      // A screen that holds for less than three pictures is passed by.
      {"a repaint that pauses on the way", "ready ready ready check check done", 0, "done"},
      {"still the old screen at the end", "idle", 1, "idle"},
      {"never still",
       "a b c d e f g h i j k l m n o p q r s t u v w x y z A B C D E F G H I J K L M N O P Q R S T", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = settle(c.screens);
    EXPECT_EQ(o.exit_code, c.exit_code);
    if (!c.last.empty()) {
      EXPECT_EQ(o.last, c.last);
    }
    EXPECT_LE(o.pictures, 41);
  }
}

}  // namespace
}  // namespace launcher
