/*
 * Checks how the launcher remembers its window's place: the text of the state file, the folder it
 * lives in, the choice of a visible corner at start, and the saving of a new one. Saved text is
 * read back through the same parser the start uses, so writer and reader must agree. Corners are
 * signed because a monitor may lie left of or above the main one.
 */
#include "user/window/window_position.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "support/current_dir.hpp"
#include "support/env_map.hpp"
#include "support/process_runner.hpp"

namespace launcher {
namespace {

using testing::env_from;

const ScreenRect kMonitor{0, 0, 1920, 1080};

TEST(WindowStateFile, ReadingRules) {
  struct Case {
    const char* what;
    const char* text;
    std::optional<LauncherWindowState> expected;
  } cases[] = {
      {"both keys", "x = 10\ny = -20\n", LauncherWindowState{10, -20}},
      {"a further key is ignored", "x = 1\ny = 2\nwidth = 5\n", LauncherWindowState{1, 2}},
      {"the 32-bit limits", "x = -2147483648\ny = 2147483647\n", LauncherWindowState{INT32_MIN, INT32_MAX}},
      {"only x", "x = 10\n", std::nullopt},
      {"only y", "y = 10\n", std::nullopt},
      {"x given twice", "x = 1\nx = 2\ny = 3\n", std::nullopt},
      {"beyond 32 bits", "x = 2147483648\ny = 0\n", std::nullopt},
      {"a float", "x = 1.0\ny = 0\n", std::nullopt},
      {"a string", "x = \"1\"\ny = 0\n", std::nullopt},
      {"not TOML", "x = = 1\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_window_state(c.text);
    // The failure text is printed only on the branch that expects success, where it explains why
    // reading failed.
    if (c.expected) {
      ASSERT_TRUE(parsed) << c.what << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.expected) << c.what;
    } else {
      EXPECT_FALSE(parsed) << c.what;
    }
  }
}

TEST(WindowStateFile, TextIsTwoLinesAndReadsBack) {
  EXPECT_EQ(window_state_text({-5, 300}), "x = -5\ny = 300\n");
  // The extreme values show that whatever fits the struct survives being written and read.
  for (LauncherWindowState s : {LauncherWindowState{0, 0}, LauncherWindowState{INT32_MIN, INT32_MAX}}) {
    auto back = parse_window_state(window_state_text(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
}

// The first variable that is set wins. HOME is used through its .config folder when neither
// Windows variable exists, and with nothing set the bare name lands in the current folder.
TEST(WindowStateFile, PathRoamingFirstThenLocalThenCurrentFolder) {
  EXPECT_EQ(window_state_path(env_from({{"APPDATA", "/r"}, {"LOCALAPPDATA", "/l"}})),
            "/r/KorvexLauncher/launcher_window_state.toml");
  EXPECT_EQ(window_state_path(env_from({{"LOCALAPPDATA", "/l"}})),
            "/l/KorvexLauncher/launcher_window_state.toml");
  EXPECT_EQ(window_state_path(env_from({{"HOME", "/home/p"}})),
            "/home/p/.config/KorvexLauncher/launcher_window_state.toml");
  EXPECT_EQ(window_state_path(env_from({})), "launcher_window_state.toml");
}

// The limits are strict. With width 1200, x = -1119 leaves 81 pixels inside and fits, while x =
// -1130 leaves 70 and does not. At the right edge 1839 fits and 1840 does not. For x = INT32_MAX -
// 647, adding the width passes the 32-bit range, so the sum needs a wider type.
TEST(WindowFitsMonitor, EightyPixelMarginOnEverySide) {
  const ScreenSize size{1200, 750};
  struct Case {
    const char* what;
    ScreenPoint corner;
    bool fits;
  } cases[] = {
      {"x + w = 70 is not more than 80", {-1130, 100}, false},
      {"x + w = 81", {-1119, 100}, true},
      {"x exactly right - 80", {1920 - 80, 100}, false},
      {"x at right - 81", {1920 - 81, 100}, true},
      {"y + h = 80", {100, -670}, false},
      {"y + h = 81", {100, -669}, true},
      {"y exactly bottom - 80", {100, 1080 - 80}, false},
      {"y at bottom - 81", {100, 1080 - 81}, true},
      {"near the 32-bit limit", {INT32_MAX - 647, 100}, false},
      {"the most negative corner", {INT32_MIN, INT32_MIN}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(window_fits_monitor(c.corner, size, kMonitor), c.fits) << c.what;
}

TEST(RestoredPosition, SavedCornerOrCentredOnTheNearestMonitor) {
  // The numbers are edges, not sizes: this monitor runs from -1280 to 0, ending where the main one
  // begins.
  const ScreenRect left_monitor{-1280, 0, 0, 1024};
  const std::vector<ScreenRect> monitors{kMonitor, left_monitor};
  // Centring adds half the spare room to the monitor's corner: (1920 - 1200) / 2 = 360 and (1080 -
  // 750) / 2 = 165. On the left monitor it is -1280 + 40 = -1240. The saved x of -2410 ends at
  // -1210, short of the -1200 it must pass, so it fits nowhere. Spare room of -1 halves to 0,
  // where rounding down would give -1.
  struct Case {
    const char* what;
    std::optional<LauncherWindowState> saved;
    ScreenSize size;
    std::optional<ScreenRect> nearest;
    std::optional<ScreenPoint> expected;
  } cases[] = {
      {"no file: centred", std::nullopt, {1200, 750}, kMonitor, ScreenPoint{360, 165}},
      {"fits the first monitor", LauncherWindowState{100, 200}, {1200, 750}, kMonitor, ScreenPoint{100, 200}},
      {"fits the second monitor",
       LauncherWindowState{-1000, 100},
       {800, 600},
       kMonitor,
       ScreenPoint{-1000, 100}},
      {"fits none: centred on the nearest",
       LauncherWindowState{-1130 - 1280, 100},
       {1200, 750},
       left_monitor,
       ScreenPoint{-1240, 137}},
      {"a minimised window's place",
       LauncherWindowState{-32000, -32000},
       {1200, 750},
       kMonitor,
       ScreenPoint{360, 165}},
      {"x near the 32-bit limit",
       LauncherWindowState{2147483000, 100},
       {1200, 750},
       kMonitor,
       ScreenPoint{360, 165}},
      {"wider than its monitor: left edge left of the monitor's",
       std::nullopt,
       {1300, 700},
       ScreenRect{0, 0, 1280, 1024},
       ScreenPoint{-10, 162}},
      {"odd difference rounds toward zero",
       std::nullopt,
       {1281, 1025},
       ScreenRect{0, 0, 1280, 1024},
       ScreenPoint{0, 0}},
      {"no monitor at all: the system's place",
       LauncherWindowState{-5000, 0},
       {1200, 750},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restored_position(c.saved, c.size, monitors, c.nearest), c.expected) << c.what;
  }
}

TEST(WindowPositionFile, WritesTheFileAndSkipsAnUnchangedCorner) {
  testing::TempDir dir;
  // Neither folder exists yet in the new temporary directory, so the first save has to create
  // both.
  const auto path = dir / "roaming" / "KorvexLauncher" / "launcher_window_state.toml";
  WindowPositionFile file(path);
  ASSERT_TRUE(file.save({10, 20}));
  EXPECT_EQ(testing::read_file(path), "x = 10\ny = 20\n");
  ASSERT_TRUE(file.save({10, 20}));
  // The second save reports success without touching the file, and the counter is what shows it.
  EXPECT_EQ(file.writes(), 1u);
  ASSERT_TRUE(file.save({11, 20}));
  EXPECT_EQ(testing::read_file(path), "x = 11\ny = 20\n");
  EXPECT_EQ(file.writes(), 2u);
  EXPECT_EQ(read_window_state(path), (LauncherWindowState{11, 20}));

  // The corner read at start counts as written.
  WindowPositionFile again(path, read_window_state(path));
  ASSERT_TRUE(again.save({11, 20}));
  EXPECT_EQ(again.writes(), 0u);

  // Beyond the file's range the corner is clamped, so the file always reads back.
  ASSERT_TRUE(file.save({int64_t{1} << 40, -(int64_t{1} << 40)}));
  EXPECT_EQ(read_window_state(path), (LauncherWindowState{INT32_MAX, INT32_MIN}));
}

// A failed corner must not be remembered as saved; otherwise the second call would skip it as
// unchanged and the counter would stay at 0.
TEST(WindowPositionFile, AFailedWriteIsReturnedAndTriedAgain) {
  testing::TempDir dir;
  // A plain file in place of the parent folder makes creating that folder fail.
  testing::write_file(dir / "blocker", "a file where the folder should be");
  WindowPositionFile file(dir / "blocker" / "launcher_window_state.toml");
  EXPECT_FALSE(file.save({1, 2}));
  std::filesystem::remove(dir / "blocker");
  EXPECT_TRUE(file.save({1, 2}));
  EXPECT_EQ(file.writes(), 1u);
}

// A bare name has an empty parent path, so the step that creates folders must be skipped for the
// save to succeed.
TEST(WindowPositionFile, BareNameHasNoFolderToCreate) {
  testing::TempDir dir;
  {
    testing::ScopedCurrentDir cwd(dir.path());
    WindowPositionFile file(window_state_path(env_from({})));
    EXPECT_TRUE(file.save({3, 4}));
  }
  // Read by its full path, which proves that the relative name was resolved against the current
  // folder.
  EXPECT_EQ(testing::read_file(dir / "launcher_window_state.toml"), "x = 3\ny = 4\n");
}

}  // namespace
}  // namespace launcher
