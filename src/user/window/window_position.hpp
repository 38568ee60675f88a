#pragma once
// Where the launcher window reopens: its outer top-left corner in "launcher_window_state.toml", the
// check that a saved place is still well inside a monitor, and centring on a monitor. All
// arithmetic is in 64 bits: a saved corner near the 32-bit limit plus the window's size must not
// overflow.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"
#include "shared/result.hpp"

namespace launcher {

inline constexpr std::string_view WINDOW_STATE_FILE_NAME = "launcher_window_state.toml";

// The saved outer top-left corner, in screen pixels.
struct LauncherWindowState {
  int32_t x = 0;
  int32_t y = 0;

  bool operator==(const LauncherWindowState&) const = default;
};

struct ScreenPoint {
  int64_t x = 0;
  int64_t y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

struct ScreenSize {
  int64_t width = 0;
  int64_t height = 0;
};

// A monitor's whole area (not its work area), in screen pixels.
struct ScreenRect {
  int64_t left = 0;
  int64_t top = 0;
  int64_t right = 0;
  int64_t bottom = 0;
};

// "launcher_window_state.toml" below the roaming folder, else below the local one, else the bare
// name in the current folder.
std::filesystem::path window_state_path(const platform::EnvLookup& env = platform::system_environment());

// Reads the file's text: `x` and `y` are required signed 32-bit integers, a key given twice
// refuses the file, other keys are ignored.
Result<LauncherWindowState> parse_window_state(std::string_view text);

// The file's text: "x = " and "y = " lines in that order.
std::string window_state_text(const LauncherWindowState& state);

// True when the window at `position` with `size` reaches more than 80 pixels into the monitor on
// every side: its right edge more than 80 right of the monitor's left edge, its left edge more than
// 80 left of the monitor's right edge, and likewise vertically.
bool window_fits_monitor(ScreenPoint position, ScreenSize size, const ScreenRect& monitor);

// The corner that centres a window of `size` on `monitor`; each half rounds toward zero, so a
// window wider than its monitor starts left of the monitor's left edge.
ScreenPoint centred_position(ScreenSize size, const ScreenRect& monitor);

// Where a new window goes: the saved corner when it fits one of `monitors` (in the order given),
// else centred on `nearest`; nothing (the system's placement) when there is no saved fit and no
// nearest monitor.
std::optional<ScreenPoint> restored_position(const std::optional<LauncherWindowState>& saved, ScreenSize size,
                                             const std::vector<ScreenRect>& monitors,
                                             const std::optional<ScreenRect>& nearest);

// Reads the saved corner at `path`; nothing when the file is missing, unreadable or refused.
std::optional<LauncherWindowState> read_window_state(const std::filesystem::path& path);

// Writes the corner to the state file: its folders are created first and the file is replaced
// whole. The last corner written is remembered, and a corner equal to it is not written again (the
// window saves every 700 ms; an unchanged position costs no disk flush).
class WindowPositionFile {
 public:
  explicit WindowPositionFile(std::filesystem::path path,
                              std::optional<LauncherWindowState> on_disk = std::nullopt)
      : path_(std::move(path)), last_written_(on_disk) {}

  // The corner is clamped to the 32-bit range of the file. The folder creation's or the write's
  // error text on failure (the next save tries again).
  Status save(ScreenPoint corner);

  const std::filesystem::path& path() const { return path_; }
  // How many times the file was actually written (tests).
  unsigned writes() const { return writes_; }

 private:
  std::filesystem::path path_;
  std::optional<LauncherWindowState> last_written_;
  unsigned writes_ = 0;
};

}  // namespace launcher
