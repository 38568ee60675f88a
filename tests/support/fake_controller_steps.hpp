#pragma once
// Scripted stand-ins for the controller's collaborators (engine steps, game start, server choice,
// self-update check) that record how they were called, and a collector of the window's events.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "user/control/controller_steps.hpp"
#include "user/channels/ui_event_channel.hpp"

namespace launcher::testing {

class FakeSteps {
 public:
  enum class FetchMode {
    Immediate,  // returns `manifest` at once
    WaitForCancel,  // returns "Операция отменена" once the cancel flag is set (checked first), else `manifest` once
                    // released
    IgnoreCancel,  // returns `manifest` once released, whatever the cancel flag says
    Throw,         // throws std::runtime_error(throw_text)
  };

  // Behaviour; set before the controller or job starts.
  FetchMode fetch_mode = FetchMode::Immediate;
  Result<Manifest> manifest = Manifest{};
  Result<std::vector<FileEntry>> to_download = std::vector<FileEntry>{};
  Status download_result;
  // Called by the download step with the job's context before it answers (a download that leaves
  // install rounds behind).
  std::function<void(UpdateContext&)> on_download{};
  UpdateServerChoice choice{7, "https://auto.example/"};
  std::string throw_text = "сбой задачи";

  // Lets a waiting fetch go on; it goes on by itself after `wait_limit`, so a fault never hangs a test.
  std::atomic<bool> released{false};
  std::chrono::milliseconds wait_limit{20000};
  // When set, the self-update check and the server choice each mark themselves started and wait (up
  // to `wait_limit`) until the other one has started too: both see each other only when they run at
  // the same time (one after the other, the first one waits in vain).
  std::atomic<bool> start_steps_meet{false};
  // When set, the self-update check waits (up to `wait_limit`, at a cancellable wait) instead of
  // returning at once.
  std::atomic<bool> self_update_holds{false};
  // When not empty, the server choice waits until the self-update check has begun and then throws
  // std::runtime_error with this text (no HTTP client could be built).
  std::string select_throw_text{};

  // Observations.
  std::atomic<int> fetch_calls{0};
  std::atomic<int> check_calls{0};
  std::atomic<int> download_calls{0};
  std::atomic<int> launch_calls{0};
  std::atomic<int> select_calls{0};
  std::atomic<int> self_update_calls{0};
  std::atomic<bool> last_full_scan{false};
  std::atomic<bool> fetch_waiting{false};  // a fetch is inside its wait
  std::atomic<int> fetch_frames{0};        // fetch coroutines alive (an aborted one is destroyed)
  // The address pins of the update client each fetch was given, in call order.
  std::vector<std::vector<http::AddressPin>> fetched_pins() const;
  std::atomic<bool> self_update_inside{false};
  std::atomic<bool> select_inside{false};
  std::atomic<int> start_steps_met{0};  // how many of the two saw the other one running (start_steps_meet)

  // The steps bound to this object, which must outlive every call.
  ControllerStepsPtr steps();

 private:
  asio::awaitable<Result<Manifest>> fetch(UpdateContextPtr context);
  asio::awaitable<Result<std::vector<FileEntry>>> check(UpdateContextPtr context, bool full_scan);
  asio::awaitable<Status> download(UpdateContextPtr context);
  asio::awaitable<void> launch(UiEventSender window);
  asio::awaitable<UpdateServerChoice> select(UiEventSender window);

  mutable std::mutex pins_mutex_;
  std::vector<std::vector<http::AddressPin>> fetched_pins_;
  asio::awaitable<void> self_update();
  asio::awaitable<void> meet(std::atomic<bool>& mine, const std::atomic<bool>& other);
};

// The events of a window channel as JSON lines (ui_event_json), gathered as they arrive.
class EventCollector {
 public:
  explicit EventCollector(UiEventReceiver receiver) : receiver_(std::move(receiver)) {}

  // Drains what arrived so far and returns every line seen.
  const std::vector<std::string>& lines();

  // Waits (up to `limit`) until `done` holds for the lines seen; false when it never did.
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Waits until the line has been seen (`count` times).
  bool wait_for(const std::string& line, size_t count = 1);

  // How often a line was seen so far.
  size_t count(const std::string& line);

 private:
  UiEventReceiver receiver_;
  std::vector<std::string> lines_;
};

// Common event lines.
std::string log_line(std::string_view text);
std::string status_line(std::string_view text);
std::string error_line(std::string_view text);
extern const std::string kDoneLine;
extern const std::string kCancelledLine;
extern const std::string kUpdateRunningLine;  // UpdateRunning(true)

}  // namespace launcher::testing
