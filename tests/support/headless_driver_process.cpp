/*
 * Runs the driver as a child process: commands go down a socket, its output comes back through a
 * pipe and its log goes to a file. A reader thread cuts the output into lines and stores them as
 * events or bad lines under one mutex, waking the waiting test after each. The input descriptor
 * and the exit code are outside that mutex, so sending, finishing and destroying belong to one
 * thread. Closing the input is what asks the driver to end.
 */
#include "support/headless_driver_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

#include "shared/json_value.hpp"
#include "support/child_environment.hpp"
#include "support/process_runner.hpp"


namespace launcher::testing {

DriverProcess::DriverProcess(DriverProcessOptions options) {
  static TempDir logs;
  static int serial = 0;
  // The counter keeps the logs of several drivers apart: the second one of process 4711 writes
  // driver-4711-2.log.
  log_path_ = logs / ("driver-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".log");

  // Its input is a socket rather than a pipe, so a write after the driver ended fails with EPIPE
  // (MSG_NOSIGNAL) instead of raising SIGPIPE in the test.
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps the test's ends out of every child. A stray copy of in_pipe[1] would stop
  // the driver from seeing its input end.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pipe) != 0) throw std::runtime_error("socketpair failed");
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<std::string> env_strings = environment_with(options.env_unset, options.env_set);
  std::vector<char*> envp = c_string_pointers(env_strings);
  // With a wrapper, the wrapper is what gets spawned, so pid_ and the exit code are its own.
  // posix_spawn does not search PATH, so the first word must be a path.
  std::vector<std::string> words = options.wrapper;
  words.push_back(options.binary.string());
  std::vector<char*> argv = c_string_pointers(words);
  const std::string binary = words.front();

  int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here: while this process held out_pipe[1], the reader would
  // never see the end of the output.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    throw std::runtime_error("cannot start " + binary);
  }
  stdin_fd_ = in_pipe[1];
  reader_ = std::thread([this, fd = out_pipe[0]] { read_loop(fd); });
}

DriverProcess::~DriverProcess() {
  close_input();
  // The driver gets the chance to end by itself before it is killed. The reader is joined last,
  // because it runs until the pipe is closed on the other side.
  if (!wait_exit(std::chrono::seconds(20))) {
    kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(20));
  }
  if (reader_.joinable()) reader_.join();
}

void DriverProcess::read_loop(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A read may carry several lines or part of one; the unfinished tail waits here for the next
    // read.
    pending.append(buffer, static_cast<size_t>(n));
    const Clock::time_point arrived = Clock::now();
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      auto value = parse_json_value(line);
      std::lock_guard lock(mutex_);
      if (value && value->is_object() && value->contains("event") && (*value)["event"].is_string()) {
        // Both vectors grow under the same lock, so index i means the same event in each.
        events_.push_back(std::move(value).value());
        event_times_.push_back(arrived);
      } else {
        bad_lines_.push_back(line);
      }
      changed_.notify_all();
    }
  }
  close(fd);
  std::lock_guard lock(mutex_);
  if (!pending.empty()) bad_lines_.push_back(pending);
  output_closed_ = true;
  changed_.notify_all();
}

void DriverProcess::send(const nlohmann::json& command) {
  std::string line = command.dump() + "\n";
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0 && stdin_fd_ >= 0) {
    ssize_t n = ::send(stdin_fd_, data, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the driver's input is closed");
    data += n;
    left -= static_cast<size_t>(n);
  }
}

// `match` runs with the mutex held, so it must not call this object's own locking methods such as
// event_count().
std::optional<size_t> DriverProcess::wait_for(const Match& match, std::chrono::milliseconds limit, size_t from) {
  auto deadline = Clock::now() + limit;
  std::unique_lock lock(mutex_);
  size_t next = from;
  for (;;) {
    for (; next < events_.size(); ++next) {
      if (match(events_[next])) return next;
    }
    // Tested after the scan, so an event printed just before the driver ended is still found.
    if (output_closed_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; next < events_.size(); ++next) {
        if (match(events_[next])) return next;
      }
      return std::nullopt;
    }
  }
}

std::optional<size_t> DriverProcess::wait_for_event(const std::string& name, std::chrono::milliseconds limit,
                                                    size_t from) {
  // The lookup needs no check, since read_loop stores only objects with a string "event".
  return wait_for([&name](const nlohmann::json& e) { return e["event"] == name; }, limit, from);
}

std::vector<nlohmann::json> DriverProcess::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<DriverProcess::Clock::time_point> DriverProcess::event_times() const {
  std::lock_guard lock(mutex_);
  return event_times_;
}

size_t DriverProcess::event_count() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

std::vector<std::string> DriverProcess::bad_lines() const {
  std::lock_guard lock(mutex_);
  return bad_lines_;
}

std::string DriverProcess::transcript() const {
  std::lock_guard lock(mutex_);
  std::ostringstream out;
  for (size_t i = 0; i < events_.size(); ++i) out << i << ": " << events_[i].dump() << "\n";
  return out.str();
}

std::string DriverProcess::log() const { return read_file(log_path_); }

void DriverProcess::close_input() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

std::optional<int> DriverProcess::wait_exit(std::chrono::milliseconds limit) {
  if (exit_code_) return exit_code_;
  auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A child can be collected only once, so the result is kept for later calls: exit(1) gives
      // 1, death by SIGKILL gives -1.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return exit_code_;
    }
    if (r < 0 && errno != EINTR) {
      exit_code_ = -1;
      return exit_code_;
    }
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<int> DriverProcess::finish(std::chrono::milliseconds limit) {
  close_input();
  auto code = wait_exit(limit);
  if (!code) return code;
  // Its last lines may still be on their way through the pipe.
  std::unique_lock lock(mutex_);
  // This wait has the full limit again, so the call can take up to twice `limit`.
  changed_.wait_for(lock, limit, [this] { return output_closed_; });
  return code;
}

nlohmann::json driver_command(const std::string& name, nlohmann::json fields) {
  fields["cmd"] = name;
  return fields;
}

}  // namespace launcher::testing
