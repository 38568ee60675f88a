/*
 * start() spawns Xvfb with the write end of a pipe, waits for the display number to arrive there
 * and turns it into name_; stop() terminates the process and reaps it. They share pid_, which is
 * positive only while there is a child to reap, so stop() may be called repeatedly or without a
 * start.
 */
#include "support/xvfb_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

extern char** environ;

namespace launcher::testing {

XvfbDisplay::~XvfbDisplay() { stop(); }

bool XvfbDisplay::start(int width, int height, std::string* error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // -displayfd makes Xvfb choose a free display number and write it to the pipe once it listens.
  std::string fd_text = std::to_string(fds[1]);
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> args = {"Xvfb", "-displayfd", fd_text, "-screen", "0", screen, "-nolisten", "tcp",
                                   "-noreset"};
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The write end must survive exec in the child: dup it onto itself without the close-on-exec flag.
  posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy closed, read() sees end of file if Xvfb exits early, instead of waiting
  // out the deadline.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    // A failed spawn leaves pid_ unspecified; -1 keeps stop() from signalling an unrelated
    // process.
    pid_ = -1;
    *error = std::string("cannot start Xvfb: ") + std::strerror(rc);
    return false;
  }

  std::string number;
  // The 30 seconds cover the whole wait, since the remainder is worked out again before each poll.
  // The number may arrive in pieces, so only the newline ends it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (number.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  auto end = number.find('\n');
  if (end == std::string::npos || end == 0) {
    stop();
    *error = "Xvfb did not report a display number";
    return false;
  }
  // "99\n" from the pipe becomes ":99".
  name_ = ":" + number.substr(0, end);
  return true;
}

void XvfbDisplay::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Blocks until Xvfb has exited, so no zombie is left behind.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace launcher::testing
