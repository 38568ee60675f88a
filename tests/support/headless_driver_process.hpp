#pragma once
// The headless driver as a running child process that a test talks to: commands go to its
// standard input as JSON lines while it runs, each event line it prints is collected as it
// arrives, and the test waits for the events it expects. Its log (standard error) goes to a file.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace launcher::testing {

struct DriverProcessOptions {
  std::filesystem::path binary;
  std::filesystem::path cwd;                   // where it looks for "config.toml"
  std::map<std::string, std::string> env_set;  // added to (or replacing in) the environment
  std::vector<std::string> env_unset;
  // A program (its path) and its arguments that run the driver, whose path follows them (strace);
  // empty: the driver is started itself.
  std::vector<std::string> wrapper;
};

class DriverProcess {
 public:
  using Clock = std::chrono::steady_clock;
  using Match = std::function<bool(const nlohmann::json&)>;

  // Starts the driver; throws when it cannot be started.
  explicit DriverProcess(DriverProcessOptions options);
  // Closes its input and waits for its end (killing it after 20 s).
  ~DriverProcess();
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes one command line ({"cmd":"exit"}; the line break is added).
  void send(const nlohmann::json& command);

  // The first event at index `from` or later that `match` accepts, waiting up to `limit` for it;
  // its index, or nothing when it did not come (or the driver ended without it).
  std::optional<size_t> wait_for(const Match& match, std::chrono::milliseconds limit, size_t from = 0);
  // The same for the first event of the name ("Done") at `from` or later.
  std::optional<size_t> wait_for_event(const std::string& name, std::chrono::milliseconds limit, size_t from = 0);

  // The events printed so far, and how many.
  std::vector<nlohmann::json> events() const;
  size_t event_count() const;
  // When each event's line was read, in the same order (for recordings of event streams).
  std::vector<Clock::time_point> event_times() const;
  // Every printed line that was not one JSON object with an "event" name.
  std::vector<std::string> bad_lines() const;
  // The events as text, for failure messages.
  std::string transcript() const;
  // What it logged so far.
  std::string log() const;

  // Closes its input (the driver then ends, as the window closing does) and waits up to `limit` for
  // its end and its last output; its exit code, or nothing when it is still running.
  std::optional<int> finish(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  void read_loop(int fd);
  void close_input();
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::filesystem::path log_path_;
  std::optional<int> exit_code_;
  std::thread reader_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> events_;
  std::vector<Clock::time_point> event_times_;
  std::vector<std::string> bad_lines_;
  bool output_closed_ = false;
};

// A command line for the driver: {"cmd": name} with the given fields.
nlohmann::json driver_command(const std::string& name, nlohmann::json fields = nlohmann::json::object());

}  // namespace launcher::testing
