#pragma once
// What the window tests run in: their own X server (Xvfb, on a display number it picks itself),
// optionally a window manager (openbox: iconify and close requests need one), programs started in
// the background with their output in files, and xdotool to move the mouse and press buttons.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process_runner.hpp"

namespace launcher::testing {

// A program running beside the test; its standard output and error go to files. Killed (SIGKILL)
// and collected by the destructor when it is still running.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options,
                    const std::filesystem::path& output_prefix);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  long long pid() const { return pid_; }
  // The exit code once it has ended within `limit` (-1 when a signal ended it); nothing when it is
  // still running.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  bool running();
  void kill_now();

  std::string out() const;
  std::string err() const;
  // Waits until standard output holds `needle` (true) or `limit` has passed or the process ended
  // without it (false).
  bool wait_for_out(std::string_view needle, std::chrono::milliseconds limit);

 private:
  long long pid_ = -1;
  std::optional<int> exit_code_;
  std::filesystem::path out_file_;
  std::filesystem::path err_file_;
};

// Xvfb on a free display with a 1920 x 1080 screen, and, when asked, openbox on it.
class XSession {
 public:
  explicit XSession(bool window_manager);
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  const std::string& display() const { return display_; }  // ":N"
  // Runs xdotool with the arguments on this display; its standard output.
  std::string xdotool(const std::vector<std::string>& args) const;
  // Saves a picture of the whole screen (ImageMagick's import).
  bool screenshot(const std::filesystem::path& png) const;
  // Whether `window` is on screen (mapped).
  bool window_visible(const std::string& window) const;
  // Closes `window` as a player does (Alt+F4 with the window active) and waits for `process` to
  // end within `limit`; its exit code, or nothing. The keys go again every 5 s while the window is
  // still on screen: a key pressed while the window manager is still taking the window in is lost
  // on a busy machine. (The program hides its window at a close request, so a window that is gone
  // and a process that runs on is the program's fault, and no second close is asked for.)
  std::optional<int> close_window(const std::string& window, BackgroundProcess& process,
                                  std::chrono::milliseconds limit) const;

 private:
  TempDir dir_;
  std::string display_;
  std::unique_ptr<BackgroundProcess> wm_;
  long long xvfb_pid_ = -1;
};

// The environment a GUI process of the tests runs with: its own HOME and XDG folders below
// `home`, the session's display, no accessibility bus, X11, and no leak report at its end (GTK and
// WebKit keep allocations to the end).
std::map<std::string, std::string> gui_environment(const XSession& session,
                                                   const std::filesystem::path& home);
std::vector<std::string> gui_environment_unset();

}  // namespace launcher::testing
