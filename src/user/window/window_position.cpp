/*
 * Keeps the launcher window's corner between runs as a small TOML text and decides where a new
 * window opens. On the way in, the file's text is parsed into a corner, which is accepted only if
 * it still fits a monitor; otherwise the window is centred or left to the system. On the way out,
 * a corner is clamped, compared with the last one written and stored only if it differs. Reading
 * turns every reported failure into "no saved corner", while saving returns its error to the
 * caller.
 */
#include "user/window/window_position.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "platform/user_folders.hpp"
#include "shared/atomic_write.hpp"
#include "shared/os_error.hpp"
#include "shared/text_file.hpp"
#include "user/settings/per_user_paths.hpp"

namespace launcher {
namespace {

constexpr int64_t FIT_MARGIN = 80;

int32_t clamp_to_int32(int64_t value) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// TOML integers are 64-bit, so the range is checked before the narrowing cast: 3000000000 is
// refused rather than wrapped to a negative corner. A float such as 10.0 is refused too, since
// as_integer() gives null for it.
Result<int32_t> read_coordinate(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return make_error("missing field `" + std::string(key) + "`");
  const auto* integer = node->as_integer();
  if (integer == nullptr) return make_error("invalid type for `" + std::string(key) + "`, expected i32");
  const int64_t value = integer->get();
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return make_error("invalid value " + std::to_string(value) + " for `" + std::string(key) +
                      "`, expected i32");
  }
  return static_cast<int32_t>(value);
}

}  // namespace

std::filesystem::path window_state_path(const platform::EnvLookup& env) {
  auto base = platform::roaming_data_dir(env);
  if (!base) base = platform::local_data_dir(env);
  if (!base) return std::filesystem::path(WINDOW_STATE_FILE_NAME);
  return *base / std::filesystem::path(USER_FOLDER_NAME) / std::filesystem::path(WINDOW_STATE_FILE_NAME);
}

Result<LauncherWindowState> parse_window_state(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);  // refuses a key given twice itself
  } catch (const toml::parse_error& e) {
    return make_error(std::string(e.description()));
  }
  auto x = read_coordinate(table, "x");
  if (!x) return std::move(x).take_error();
  auto y = read_coordinate(table, "y");
  if (!y) return std::move(y).take_error();
  return LauncherWindowState{*x, *y};
}

std::string window_state_text(const LauncherWindowState& state) {
  return "x = " + std::to_string(state.x) + "\ny = " + std::to_string(state.y) + "\n";
}

// For an 800 wide window on a monitor spanning 0 to 1920, x may run from -719 to 1839: at -720 the
// right edge is exactly 80, and the strict comparison fails.
bool window_fits_monitor(ScreenPoint position, ScreenSize size, const ScreenRect& monitor) {
  return position.x + size.width > monitor.left + FIT_MARGIN &&
         position.y + size.height > monitor.top + FIT_MARGIN && position.x < monitor.right - FIT_MARGIN &&
         position.y < monitor.bottom - FIT_MARGIN;
}

// A 2001 wide window on a monitor spanning 0 to 1920 gets -81 / 2 = -40, not -41.
ScreenPoint centred_position(ScreenSize size, const ScreenRect& monitor) {
  // Integer division in C++ rounds toward zero.
  return {monitor.left + (monitor.right - monitor.left - size.width) / 2,
          monitor.top + (monitor.bottom - monitor.top - size.height) / 2};
}

std::optional<ScreenPoint> restored_position(const std::optional<LauncherWindowState>& saved, ScreenSize size,
                                             const std::vector<ScreenRect>& monitors,
                                             const std::optional<ScreenRect>& nearest) {
  if (saved) {
    const ScreenPoint corner{saved->x, saved->y};
    for (const ScreenRect& monitor : monitors) {
      if (window_fits_monitor(corner, size, monitor)) return corner;
    }
  }
  if (nearest) return centred_position(size, *nearest);
  return std::nullopt;
}

std::optional<LauncherWindowState> read_window_state(const std::filesystem::path& path) {
  auto text = read_text_file(path, kSmallFileMaxBytes);
  if (!text) return std::nullopt;
  auto state = parse_window_state(*text);
  if (!state) return std::nullopt;
  return *state;
}

Status WindowPositionFile::save(ScreenPoint corner) {
  const LauncherWindowState state{clamp_to_int32(corner.x), clamp_to_int32(corner.y)};
  // Compared after clamping, so two different corners beyond the same 32-bit limit count as one.
  if (last_written_ == state) return {};
  // A bare file name has no parent, and creating an empty path would fail.
  if (path_.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return make_error(os_error_text(ec));
  }
  Status written = write_file_atomic(path_, window_state_text(state));
  if (!written) return written;
  // Set only after a successful write; set earlier, a failed save would make the next one skip the
  // same corner.
  last_written_ = state;
  ++writes_;
  return {};
}

}  // namespace launcher
