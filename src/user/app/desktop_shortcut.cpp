#include "user/app/desktop_shortcut.hpp"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/desktop_entry.hpp"
#include "platform/desktop_folder.hpp"
#include "platform/executable_path.hpp"
#include "platform/user_folders.hpp"
#include "shared/atomic_write.hpp"
#include "shared/os_error.hpp"
#include "shared/text_file.hpp"
#include "shared/utf8.hpp"
#include "user/runtime/logging.hpp"
#include "user/settings/per_user_paths.hpp"

namespace launcher {
namespace {

constexpr const char* kLog = logging::kDesktopShortcut;

void log_failure(const std::string& text) { logging::debug(kLog, "ярлык на рабочем столе: {}", text); }

// Writes the logo as the icon file unless it already holds these bytes; the icon's path, or the
// failure's text.
Result<std::filesystem::path> write_icon(const platform::EnvLookup& env, const std::string& logo) {
  auto local = platform::local_data_dir(env);
  if (!local) return make_error("значок: локальная папка пользователя не найдена");
  const std::filesystem::path icon = *local / USER_FOLDER_NAME / kShortcutIconFileName;
  // Read up to the logo's own length: a longer file is no copy of it.
  if (auto existing = read_binary_file(icon, logo.size()); existing && *existing == logo) return icon;
  std::error_code ec;
  std::filesystem::create_directories(icon.parent_path(), ec);
  if (ec) return make_error("значок " + icon.string() + ": " + os_error_text(ec));
  if (Status written = write_file_atomic(icon, logo); !written.ok()) {
    return make_error("значок " + icon.string() + ": " + written.error());
  }
  return icon;
}

}  // namespace

std::string shortcut_name(const std::filesystem::path& executable) {
  std::string stem = executable.stem().string();
  if (stem.empty() || !is_valid_utf8(stem)) return "Launcher";
  return stem;
}

void create_desktop_shortcut(const DesktopShortcutInputs& inputs) {
  if (inputs.executable.empty()) return log_failure("current_exe: " + os_error_text(ENOENT));
  const std::string name = shortcut_name(inputs.executable);
  const std::string file_name = name + ".desktop";

  auto desktop = platform::desktop_folder(inputs.env);
  if (!desktop) return log_failure("рабочий стол: " + desktop.error());
  std::error_code ec;
  const auto status = std::filesystem::status(*desktop, ec);
  if (ec || status.type() != std::filesystem::file_type::directory) {
    return log_failure("рабочий стол " + desktop->string() + ": " +
                       (ec ? os_error_text(ec) : std::string("не является папкой")));
  }
  // Anything of that name (even an empty file or a dangling link) is the player's: never examined
  // or replaced, and nothing is logged.
  if (std::filesystem::symlink_status(*desktop / file_name, ec).type() != std::filesystem::file_type::not_found &&
      !ec) {
    return;
  }

  platform::DesktopEntry entry;
  entry.name = name;
  entry.program = inputs.executable;
  entry.folder = inputs.executable.parent_path();
  // Checked before the icon is written, so a path that cannot be written leaves nothing behind.
  if (auto text = platform::desktop_entry_text(entry); !text) return log_failure(text.error());

  if (inputs.logo) {
    if (std::string logo = inputs.logo(); !logo.empty()) {
      auto icon = write_icon(inputs.env, logo);
      if (icon) {
        entry.icon = std::move(icon).value();
      } else {
        log_failure(icon.error());  // the shortcut is still made, without its icon
      }
    }
  }
  auto text = platform::desktop_entry_text(entry);
  if (!text) return log_failure(text.error());
  auto written = platform::write_new_file(*desktop, file_name, *text, 0755);
  if (!written) log_failure("запись " + (*desktop / file_name).string() + ": " + written.error());
}

void start_desktop_shortcut_thread(LogoSource logo) {
  DesktopShortcutInputs inputs{platform::executable_path(), platform::system_environment(), std::move(logo)};
  try {
    std::thread([inputs = std::move(inputs)] {
      logging::current_thread_number();  // this thread's number in the log lines, from its start
      try {
        create_desktop_shortcut(inputs);
      } catch (const std::exception& e) {
        log_failure(e.what());
      }
    }).detach();
  } catch (const std::system_error& e) {
    log_failure(e.what());
  }
}

}  // namespace launcher
