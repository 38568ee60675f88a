#include "user/app/desktop_shortcut.hpp"

#include <unistd.h>

#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/process_runner.hpp"
#include "user/runtime/logging.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* kLogo = "\x89PNG\r\n\x1a\n logo bytes";

TEST(ShortcutName, IsTheExecutablesNameWithoutItsLastExtension) {
  EXPECT_EQ(shortcut_name("/opt/korvex/launcher"), "launcher");
  EXPECT_EQ(shortcut_name("/opt/korvex/Korvex Launcher v1.2.exe"), "Korvex Launcher v1.2");
  EXPECT_EQ(shortcut_name("/opt/korvex/лаунчер.bin"), "лаунчер");
  EXPECT_EQ(shortcut_name("/opt/korvex/\xff\xfe.bin"), "Launcher");
  EXPECT_EQ(shortcut_name(""), "Launcher");
}

// The inputs of the shortcut step with `home` as the only variable of the environment.
DesktopShortcutInputs shortcut_inputs(const fs::path& home, fs::path executable,
                                      LogoSource logo = [] { return std::string(kLogo); }) {
  std::map<std::string, std::string> vars{{"HOME", home.string()}};
  return {std::move(executable),
          [vars](std::string_view name) -> std::optional<std::string> {
            auto it = vars.find(std::string(name));
            return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
          },
          std::move(logo)};
}

// Runs the shortcut step; the messages it logged.
std::vector<std::string> made_shortcut(const DesktopShortcutInputs& in) {
  LogCapture capture({logging::kDesktopShortcut});
  create_desktop_shortcut(in);
  return capture.messages();
}

// Root writes into read-only folders: the step for home args[0] and executable args[1] runs as the
// unprivileged user; 0 when its one message is args[2].
LAUNCHER_CHILD_BODY(ShortcutAsUnprivilegedUser) {
  if (::geteuid() == 0 && !testing::become_unprivileged()) return 2;
  return made_shortcut(shortcut_inputs(args.at(0), args.at(1))) == std::vector<std::string>{args.at(2)} ? 0 : 1;
}

// The shortcut thread reads the process environment: a process of its own with the test's home
// (args[0]). 0 when the thread's number was taken before a thread made after it started.
LAUNCHER_CHILD_BODY(ShortcutThreadNumber) {
  ::setenv("HOME", args.at(0).c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  std::promise<void> entered;
  std::promise<void> go;
  std::promise<unsigned> shortcut_number;
  start_desktop_shortcut_thread([&] {
    entered.set_value();
    go.get_future().wait();
    shortcut_number.set_value(logging::current_thread_number());
    return std::string();
  });
  if (entered.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) return 2;
  unsigned later = 0;
  std::thread([&later] { later = logging::current_thread_number(); }).join();
  go.set_value();
  return shortcut_number.get_future().get() < later ? 0 : 1;
}

class DesktopShortcut : public ::testing::Test {
 protected:
  DesktopShortcut() {
    fs::permissions(dir_.path(), fs::perms(0755));  // reachable by the unprivileged user below
    fs::create_directories(desktop());
    write_file(exe(), "program");
  }

  fs::path home() const { return dir_ / "home"; }
  fs::path desktop() const { return home() / "Desktop"; }
  fs::path exe() const { return dir_ / "Games Folder" / "launcher"; }
  fs::path shortcut() const { return desktop() / "launcher.desktop"; }
  fs::path icon() const { return home() / ".local" / "share" / "KorvexLauncher" / "launcher_logo.png"; }

  DesktopShortcutInputs inputs(fs::path executable, LogoSource logo = [] { return std::string(kLogo); }) const {
    return shortcut_inputs(home(), std::move(executable), std::move(logo));
  }

  std::vector<std::string> make(const DesktopShortcutInputs& in) const { return made_shortcut(in); }

  TempDir dir_;
};

TEST_F(DesktopShortcut, IsADesktopEntryForTheExecutableWithTheLogoAsItsIcon) {
  EXPECT_EQ(make(inputs(exe())), std::vector<std::string>{});
  EXPECT_EQ(read_file(shortcut()), "[Desktop Entry]\nType=Application\nVersion=1.0\nName=launcher\n"
                                   "Comment=launcher\nExec=\"" + exe().string() + "\"\nPath=" +
                                       exe().parent_path().string() + "\nIcon=" + icon().string() +
                                       "\nTerminal=false\n");
  EXPECT_EQ(read_file(icon()), kLogo);
  EXPECT_EQ(fs::status(shortcut()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  // Without a logo there is no icon line.
  fs::remove(shortcut());
  EXPECT_EQ(make(inputs(exe(), nullptr)), std::vector<std::string>{});
  EXPECT_EQ(read_file(shortcut()).find("Icon="), std::string::npos);
}

TEST_F(DesktopShortcut, AnythingOfItsNameIsLeftAloneSilently) {
  for (const char* kind : {"empty file", "dangling link"}) {
    SCOPED_TRACE(kind);
    fs::remove(shortcut());
    if (std::string(kind) == "empty file") {
      write_file(shortcut(), "");
    } else {
      fs::create_symlink(dir_ / "gone", shortcut());
    }
    EXPECT_EQ(make(inputs(exe())), std::vector<std::string>{});
    EXPECT_EQ(fs::symlink_status(shortcut()).type(),
              std::string(kind) == "empty file" ? fs::file_type::regular : fs::file_type::symlink);
    if (std::string(kind) == "empty file") {
      EXPECT_EQ(read_file(shortcut()), "");
    }
    EXPECT_FALSE(fs::exists(dir_ / "gone"));
    EXPECT_FALSE(fs::exists(icon()));
  }
}

TEST_F(DesktopShortcut, AMissingDesktopIsNotCreated) {
  fs::remove_all(desktop());
  EXPECT_EQ(make(inputs(exe())), std::vector<std::string>{"ярлык на рабочем столе: рабочий стол " +
                                                           desktop().string() +
                                                           ": No such file or directory (os error 2)"});
  EXPECT_FALSE(fs::exists(desktop()));
  EXPECT_FALSE(fs::exists(icon()));
}

TEST_F(DesktopShortcut, APathThatAnEntryCannotHoldIsRefused) {
  const fs::path odd = dir_ / "line\nbreak" / "launcher";
  EXPECT_EQ(make(inputs(odd)),
            std::vector<std::string>{"ярлык на рабочем столе: Exec: текст содержит управляющие символы"});
  EXPECT_TRUE(fs::is_empty(desktop()));
  EXPECT_FALSE(fs::exists(icon()));
  EXPECT_EQ(make(inputs("")),
            std::vector<std::string>{"ярлык на рабочем столе: current_exe: No such file or directory (os error 2)"});
}

TEST_F(DesktopShortcut, AReadOnlyDesktopIsOneDebugLineAndNothingElse) {
  fs::permissions(home(), fs::perms(0777));  // the icon may still be written
  fs::permissions(desktop(), fs::perms(0555));
  const std::string expected = "ярлык на рабочем столе: запись " + shortcut().string() +
                               ": Permission denied (os error 13)";
  const auto child = testing::run_child("ShortcutAsUnprivilegedUser", {home().string(), exe().string(), expected});
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_TRUE(fs::is_empty(desktop()));
}

// xdg-user-dirs names the home folder itself to say that there is no desktop folder.
TEST_F(DesktopShortcut, ADesktopSetToTheHomeFolderIsNoDesktop) {
  const std::string settings[] = {"\"$HOME/\"", "\"$HOME\"", "\"" + home().string() + "/\""};
  for (const std::string& setting : settings) {
    SCOPED_TRACE(setting);
    write_file(home() / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=" + setting + "\n");
    EXPECT_EQ(make(inputs(exe())),
              std::vector<std::string>{"ярлык на рабочем столе: рабочий стол: папки нет (XDG_DESKTOP_DIR в " +
                                       (home() / ".config" / "user-dirs.dirs").string() +
                                       " указывает на домашнюю папку " + home().string() + ")"});
    EXPECT_FALSE(fs::exists(home() / "launcher.desktop"));
    EXPECT_FALSE(fs::exists(icon()));
    EXPECT_TRUE(fs::is_empty(desktop()));
  }
}

// The shortcut thread's log lines carry the number it took when it started, not one given at its
// first line (after threads that were made later).
TEST_F(DesktopShortcut, ItsThreadIsNumberedWhenItStarts) {
  const auto child = testing::run_child("ShortcutThreadNumber", {home().string()});
  EXPECT_EQ(child.exit_code, 0) << child.err;
}

TEST_F(DesktopShortcut, IsNeverMadeInPreview) {
  // The launcher in preview mode, with the test's home: no shortcut work at all.
  write_file(dir_ / "work" / "preview.toml", "project_name = \"Превью\"\n");
  testing::ProcessOptions options;
  options.cwd = dir_ / "work";
  options.env_set = {{"HOME", home().string()}};
  options.env_unset = {"APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "DISPLAY", "WAYLAND_DISPLAY"};
  // Without a display the start fails at the window, after the point where the shortcut thread
  // would have started outside preview mode.
  auto run = testing::run_process({LAUNCHER_BINARY, "--preview", "preview.toml"}, options);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("дисплей"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("ярлык"), std::string::npos) << run.out;
  EXPECT_TRUE(fs::is_empty(desktop()));
}

}  // namespace
}  // namespace launcher
