// The launcher executable run as a process: its streams, crash files and exit codes at start and end.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "support/gui_session.hpp"
#include "support/log_lines.hpp"
#include "support/process_runner.hpp"
#include "user/config/config.hpp"
#include "user/config/launcher_bundle.hpp"
#include "user/window/builtin_pictures.hpp"

namespace launcher {
namespace {

using testing::lines_of;
using testing::without_time;

class LauncherProcess : public ::testing::Test {
 protected:
  testing::TempDir dir;

  testing::ProcessOutput run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{LAUNCHER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ProcessOptions options;
    options.cwd = dir.path();
    // Keep the launcher's per-user files inside the test folder.
    options.env_set = {{"HOME", dir.path().string()}};
    options.env_unset = {"APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "DISPLAY", "WAYLAND_DISPLAY"};
    return testing::run_process(argv, options);
  }

  bool exists(const char* name) const { return std::filesystem::exists(dir / name); }

  // A failed start: the critical line alone on standard error, the text in fatal_error.txt, the
  // exit line last on standard output, exit code 1.
  void expect_failed_start(const testing::ProcessOutput& r, const std::string& error_text) {
    EXPECT_EQ(r.exit_code, 1);
    auto err = lines_of(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_EQ(without_time(err[0]), "[ERROR] КРИТИЧЕСКАЯ ОШИБКА: " + error_text);
    EXPECT_TRUE(r.err.ends_with("\n"));
    EXPECT_EQ(testing::read_file(dir / "fatal_error.txt"), error_text);
    auto out = lines_of(r.out);
    ASSERT_GE(out.size(), 2u) << r.out;
    EXPECT_EQ(without_time(out.front()), "[INFO] Апдейтер запущен...");
    EXPECT_EQ(without_time(out.back()), "[INFO] Выход.");
    EXPECT_FALSE(exists("panic.txt"));
  }
};

TEST_F(LauncherProcess, MissingPreviewFileIsAFailedStart) {
  auto r = run({"--preview", "missing.toml"});
  expect_failed_start(r, "No such file or directory (os error 2)");
  EXPECT_NE(r.out.find("[INFO] Режим предпросмотра: missing.toml\n"), std::string::npos) << r.out;
}

TEST_F(LauncherProcess, PreviewFileThatIsNotAPreviewRecordIsAFailedStart) {
  const char* texts[] = {"project_name = \"x\"\n[links\n", "window_width = -1\n", "launcher_logo_path = 5\n"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    testing::write_file(dir / "preview.toml", text);
    std::filesystem::remove(dir / "fatal_error.txt");
    auto r = run({"--preview", "preview.toml", "ignored"});
    expect_failed_start(r, "Некорректный TOML предпросмотра (preview.toml): " + parse_preview_file(text).error());
  }
}

TEST_F(LauncherProcess, PreviewFileThatIsNotUtf8IsAFailedStart) {
  testing::write_file(dir / "preview.toml", "project_name = \"\xFF\"\n");
  expect_failed_start(run({"--preview", "preview.toml"}), "stream did not contain valid UTF-8");
}

constexpr const char* kNoDisplay = "Не удалось открыть дисплей для окна лаунчера: (DISPLAY и WAYLAND_DISPLAY не заданы)";

TEST_F(LauncherProcess, WithoutADisplayTheStartFailsBeforeAnyBackgroundTask) {
  auto r = run({});
  expect_failed_start(r, kNoDisplay);
  EXPECT_NE(r.out.find("[INFO] Загрузка конфига...\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Запуск фоновых задач"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Режим предпросмотра"), std::string::npos) << r.out;
}

TEST_F(LauncherProcess, PreviewOptionNeedsItsExactSpellingAndAPath) {
  for (const auto& args : {std::vector<std::string>{"--preview"}, std::vector<std::string>{"--PREVIEW", "missing"}}) {
    std::filesystem::remove(dir / "fatal_error.txt");
    auto r = run(args);
    // Normal mode: the built-in bundle, and then no display.
    expect_failed_start(r, kNoDisplay);
    EXPECT_EQ(r.out.find("Режим предпросмотра"), std::string::npos) << r.out;
  }
}

TEST_F(LauncherProcess, ConfigFileProblemsLeaveOneNoteAndTheStartGoesOn) {
  auto unparsable = [](const std::string& text) {
    return "Не удалось разобрать config.toml: " + parse_config(text).error() + ". Используем встроенный конфиг.\n";
  };
  const std::string malformed = "[server\n", incomplete = "[updater]\nversion = \"1\"\n";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string note;  // what standard error holds before the start fails for want of a display
  } cases[] = {
      {"absent", [] {}, ""},
      {"a folder", [this] { std::filesystem::create_directory(dir / "config.toml"); },
       "Не удалось прочитать config.toml: Is a directory (os error 21). Используем встроенный конфиг.\n"},
      {"not UTF-8", [this] { testing::write_file(dir / "config.toml", "\xFE\xFF"); },
       "Не удалось прочитать config.toml: stream did not contain valid UTF-8. Используем встроенный конфиг.\n"},
      {"malformed", [&] { testing::write_file(dir / "config.toml", malformed); }, unparsable(malformed)},
      {"missing a section", [&] { testing::write_file(dir / "config.toml", incomplete); }, unparsable(incomplete)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir / "config.toml");
    c.prepare();
    auto r = run({});
    ASSERT_TRUE(r.err.starts_with(c.note)) << r.err;
    auto err = lines_of(r.err.substr(c.note.size()));
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_EQ(without_time(err[0]), std::string("[ERROR] КРИТИЧЕСКАЯ ОШИБКА: ") + kNoDisplay);
    auto out = lines_of(r.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(without_time(out.front()), "[INFO] Апдейтер запущен...");
  }
}

// The launcher's own entry and start-up with the test bundle (a loopback release: the built-in
// bundle's servers are not for tests) on a display with a window manager: the window comes up, the
// shortcut lands on the test's desktop with the built-in logo as its icon, and a close request ends
// the process with code 0, no crash file and no exit line. Also when it is started with its standard
// output closed: its log lines then go nowhere, neither into a file that it writes nor into the
// display's connection.
TEST_F(LauncherProcess, NormalStartShowsTheWindowPlacesTheShortcutAndACloseRequestEndsItWithCodeZero) {
  for (bool closed_output : {false, true}) {
    SCOPED_TRACE(closed_output ? "standard output closed" : "standard output to a file");
    std::filesystem::remove_all(dir / ".config");
    std::filesystem::remove_all(dir / ".local");
    std::filesystem::remove_all(dir / "Desktop");
    testing::XSession session(true);
    std::filesystem::create_directories(dir / "Desktop");
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    testing::ProcessOptions options;
    options.cwd = dir.path();
    options.env_set = testing::gui_environment(session, dir.path());
    options.env_unset = testing::gui_environment_unset();
    options.close_stdout = closed_output;
    testing::BackgroundProcess launcher({TEST_LAUNCHER_BINARY}, options, dir / "launcher");
    std::string window;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (window.empty() && std::chrono::steady_clock::now() < deadline && launcher.running()) {
      auto ids = lines_of(session.xdotool({"search", "--onlyvisible", "--name", "^Korvex Project \\(test\\)$"}));
      if (!ids.empty()) window = ids.front();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(window.empty()) << launcher.out() << launcher.err();
    if (closed_output) {
      // Held by /dev/null for the whole run: neither the display's connection nor a file that the
      // launcher opened (such as the shortcut's icon, written while the start is logged) took it.
      std::error_code ec;
      EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(launcher.pid()) + "/fd/1", ec).string(),
                "/dev/null");
    }
    const auto shortcut =
        dir / "Desktop" / (std::filesystem::path(TEST_LAUNCHER_BINARY).stem().string() + ".desktop");
    while (!std::filesystem::exists(shortcut) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto icon = dir / ".local/share/KorvexLauncher/launcher_logo.png";
    const std::string entry = testing::read_file(shortcut);
    EXPECT_NE(entry.find("\nIcon=" + icon.string() + "\n"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("[INFO]"), std::string::npos) << entry;
    EXPECT_EQ(testing::read_file(icon), default_logo_png());
    auto code = session.close_window(window, launcher, std::chrono::seconds(60));
    ASSERT_TRUE(code.has_value()) << "window on screen: " << session.window_visible(window) << "\n" << launcher.out();
    EXPECT_EQ(*code, 0);
    EXPECT_FALSE(exists("fatal_error.txt"));
    EXPECT_FALSE(exists("panic.txt"));
    const auto position = dir / ".config/KorvexLauncher/launcher_window_state.toml";
    EXPECT_TRUE(std::filesystem::exists(position));
    const std::string saved = testing::read_file(position);
    EXPECT_EQ(saved.find("[INFO]"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("[DEBUG]"), std::string::npos) << saved;
    if (closed_output) {
      EXPECT_EQ(launcher.out(), "");
      continue;
    }
    auto out = lines_of(launcher.out());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(without_time(out.front()), "[INFO] Апдейтер запущен...");
    EXPECT_NE(launcher.out().find("[INFO] Запуск окна WebView...\n"), std::string::npos) << launcher.out();
    EXPECT_EQ(launcher.out().find("Выход."), std::string::npos) << launcher.out();
  }
}

}  // namespace
}  // namespace launcher
