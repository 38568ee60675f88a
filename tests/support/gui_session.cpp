/*
 * Runs programs in the background and gives them a virtual X display to draw on. BackgroundProcess
 * sends a child's output to files, so a test can read it while the child still runs, and reaps the
 * child by polling. XSession starts Xvfb, learns the display number through a pipe, optionally
 * starts a window manager as a BackgroundProcess, and drives windows with command-line tools. A
 * test passes gui_environment() and gui_environment_unset() to the programs it starts so that they
 * use that display and a private home.
 */
#include "support/gui_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>

#include "support/child_environment.hpp"

extern char** environ;

namespace launcher::testing {
namespace {

using namespace std::chrono_literals;

// Finds a program on PATH (posix_spawn without "p" takes a path).
std::string resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // For "/usr/bin:/bin" (13 characters) the entries start at 0 and 9; start then becomes 14 and
  // the loop ends. When nothing matches, the bare name is returned and the failure shows up at the
  // spawn.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return program;
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options,
                                     const std::filesystem::path& output_prefix)
    : out_file_(output_prefix.string() + ".out"), err_file_(output_prefix.string() + ".err") {
  // Opened by this process, so a relative prefix is taken from its own folder and not from
  // options.cwd. O_CLOEXEC keeps these descriptors out of the child, which gets the copies made by
  // dup2.
  int out_fd = ::open(out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err_fd = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out_fd < 0 || err_fd < 0 || null_fd < 0) throw std::runtime_error("cannot open the output files");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null_fd, 0);
  if (options.close_stdout) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  const std::string cwd = options.cwd.string();
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> args = argv;
  // Looked up on this process's PATH; a PATH in options.env_set affects the child's own lookups,
  // not this one.
  args[0] = resolve(args[0]);
  std::vector<std::string> env = environment_with(options.env_unset, options.env_set);
  auto argp = c_string_pointers(args);
  auto envp = c_string_pointers(env);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_fd);
  ::close(err_fd);
  ::close(null_fd);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  pid_ = pid;
}

BackgroundProcess::~BackgroundProcess() { kill_now(); }

void BackgroundProcess::kill_now() {
  // Once the exit code is known the child has been reaped and its pid may belong to another
  // process, so no signal may be sent then.
  if (pid_ > 0 && !exit_code_) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    (void)wait_exit(10s);
  }
}

std::optional<int> BackgroundProcess::wait_exit(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so the stored code answers every later call.
  if (exit_code_) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (r == pid_) {
      // -1 stands for an end by signal, and below also for a failed waitpid, for example when
      // there is no such child left to wait for. An interrupted call is simply tried again.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return exit_code_;
    }
    if (r < 0 && errno != EINTR) {
      exit_code_ = -1;
      return exit_code_;
    }
    // Checked after waitpid, so a zero limit still polls once; running() relies on that, and it
    // also reaps a child that has ended.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

bool BackgroundProcess::running() { return !wait_exit(0ms).has_value(); }

std::string BackgroundProcess::out() const { return read_file(out_file_); }
std::string BackgroundProcess::err() const { return read_file(err_file_); }

bool BackgroundProcess::wait_for_out(std::string_view needle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (out().find(needle) != std::string::npos) return true;
    // The child may have written its last output between the first look and its end, so the file
    // is read once more before giving up.
    if (!running()) return out().find(needle) != std::string::npos;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

XSession::XSession(bool window_manager) {
  // Xvfb picks a free display itself and writes its number to the descriptor given.
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 3 must match the number passed after -displayfd below.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  const std::string log = (dir_ / "xvfb.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<std::string> args{resolve("Xvfb"), "-displayfd", "3",   "-screen", "0",
                                "1920x1080x24",  "-nolisten",  "tcp", "-noreset"};
  auto argp = c_string_pointers(args);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start Xvfb");
  }
  xvfb_pid_ = pid;
  // This process's write end is closed above, so if Xvfb dies early the read meets end of file
  // instead of blocking. An answer of "99" and a newline gives the display ":99".
  std::string number;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb gave no display: " + read_file(dir_ / "xvfb.log"));
  display_ = ":" + number;

  if (window_manager) {
    ProcessOptions options;
    options.env_set = {{"DISPLAY", display_}, {"HOME", dir_.path().string()}};
    wm_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{"openbox", "--sm-disable"}, options,
                                              dir_ / "openbox");
    // openbox is up once it has claimed the screen's window-manager selection.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Running out of the 30 seconds is not an error: the constructor finishes even if the window
    // manager never announced itself.
    while (std::chrono::steady_clock::now() < deadline) {
      ProcessOptions query;
      query.env_set = {{"DISPLAY", display_}};
      query.timeout_sec = 10;
      auto r = run_process({resolve("xprop"), "-root", "_NET_SUPPORTING_WM_CHECK"}, query);
      // The exit code alone is not enough, since xprop can succeed while reporting that the
      // property is missing.
      if (r.exit_code == 0 && r.out.find("window id") != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
  }
}

XSession::~XSession() {
  // The window manager goes first, while its display still exists.
  wm_.reset();
  if (xvfb_pid_ > 0) {
    ::kill(static_cast<pid_t>(xvfb_pid_), SIGTERM);
    int status = 0;
    // Waits without a limit until Xvfb has ended, retrying when a signal interrupts the wait, so
    // no zombie is left.
    while (::waitpid(static_cast<pid_t>(xvfb_pid_), &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string XSession::xdotool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{resolve("xdotool")};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.env_set = {{"DISPLAY", display_}};
  options.timeout_sec = 30;
  // The exit code is dropped: a failed command looks like one that printed nothing.
  return run_process(argv, options).out;
}

bool XSession::screenshot(const std::filesystem::path& png) const {
  ProcessOptions options;
  options.env_set = {{"DISPLAY", display_}};
  options.timeout_sec = 60;
  return run_process({resolve("import"), "-window", "root", png.string()}, options).exit_code == 0;
}

bool XSession::window_visible(const std::string& window) const {
  // The name is a pattern, and "." matches any title of at least one character, so a window
  // without a title is not found.
  const std::string ids = xdotool({"search", "--onlyvisible", "--name", "."});
  size_t from = 0;
  while (from < ids.size()) {
    size_t end = ids.find('\n', from);
    if (end == std::string::npos) end = ids.size();
    // Compares the whole line, so window 123 is not mistaken for 1234.
    if (ids.compare(from, end - from, window) == 0) return true;
    from = end + 1;
  }
  return false;
}

std::optional<int> XSession::close_window(const std::string& window, BackgroundProcess& process,
                                          std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // A key press can get lost, so the close request is repeated while the process runs and the
    // window stays visible. The limit is checked between commands, so a slow xdotool call can
    // overrun it.
    xdotool({"windowactivate", "--sync", window});
    xdotool({"key", "--clearmodifiers", "alt+F4"});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return process.wait_exit(std::chrono::milliseconds(0));
    // Waits at most 5 seconds a round: with 12 seconds left and quick commands, the rounds wait
    // about 5, 5 and 2 seconds.
    auto code = process.wait_exit(std::min<std::chrono::milliseconds>(left, std::chrono::seconds(5)));
    if (code || std::chrono::steady_clock::now() >= deadline) return code;
    // With the window gone, another Alt+F4 could reach a different window, so what remains of the
    // limit is spent waiting for the exit.
    if (!window_visible(window)) {
      return process.wait_exit(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    }
  }
}

std::map<std::string, std::string> gui_environment(const XSession& session,
                                                   const std::filesystem::path& home) {
  // The home and XDG paths all lie under the given home, which keeps the program away from the
  // real user's settings. The folders are only named here, not created.
  return {{"DISPLAY", session.display()},
          {"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_DATA_HOME", (home / ".local/share").string()},
          {"XDG_CACHE_HOME", (home / ".cache").string()},
          {"XDG_RUNTIME_DIR", (home / "run").string()},
          {"NO_AT_BRIDGE", "1"},
          {"GDK_BACKEND", "x11"},
          {"ASAN_OPTIONS", "detect_leaks=0"},
          {"LIBGL_ALWAYS_SOFTWARE", "1"},
          {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
}

std::vector<std::string> gui_environment_unset() {
  // Left in place, the inherited Wayland and D-Bus variables could connect the program to the
  // desktop session the tests were started from.
  return {"APPDATA", "LOCALAPPDATA", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
}

}  // namespace launcher::testing
