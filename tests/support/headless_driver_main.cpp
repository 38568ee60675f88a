// The launcher's start-up and controller without the window, for tests and benchmarks. It takes
// the launcher's own command line, runs the first start-up stage, loads the settings, makes the
// channels and starts the controller task. In place of the window it writes every UiEvent as one
// JSON line on standard output and reads the page's commands as JSON lines on standard input
// ({"cmd":"start_check","full_scan":false}, {"cmd":"exit"}, ...). Log lines go to standard error.
// It ends when the controller ends: after an "exit" command, or when standard input ends.
//
// Test hooks, read from the environment:
//   HEADLESS_DRIVER_BUNDLE_FILE     a bundle TOML used in place of the built-in one (free ports)
//   HEADLESS_DRIVER_EXTRA_CA_FILE   a PEM CA trusted besides the built-in roots
//   HEADLESS_DRIVER_BACKOFF_SCALE   a factor for the engine's retry waits (e.g. 0.01)
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>

#include "platform/executable_path.hpp"
#include "platform/memory_policy.hpp"
#include "shared/json_value.hpp"
#include "shared/text_file.hpp"
#include "user/control/controller.hpp"
#include "user/app/controller_start.hpp"
#include "user/app/desktop_shortcut.hpp"
#include "user/control/controller_wiring.hpp"
#include "user/runtime/crash_handler.hpp"
#include "user/runtime/logging.hpp"
#include "user/app/startup.hpp"
#include "user/app/startup_settings.hpp"
#include "user/channels/ui_event_json.hpp"
#include "user/channels/worker_command_json.hpp"
#include "support/gate.hpp"

// g++ 12 inlines Asio's frame allocation (aligned_alloc) and release (free) into the co_spawn below
// and, in some builds, takes the pair for a mismatch: a false -Wmismatched-new-delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace launcher;

// The value of an environment variable, empty when unset.
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Stands in for the window: drains the event channel whenever a sender wakes it and writes each
// event as a line.
class EventPrinter {
 public:
  explicit EventPrinter(UiEventReceiver receiver) : receiver_(std::move(receiver)) {
    receiver_.set_wake_hook([this] {
      std::lock_guard lock(mutex_);
      woken_ = true;
      cv_.notify_one();
    });
    thread_ = std::thread([this] { loop(); });
  }
  ~EventPrinter() { stop(); }
  EventPrinter(const EventPrinter&) = delete;
  EventPrinter& operator=(const EventPrinter&) = delete;

  // Prints what is still queued and ends the thread.
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      cv_.notify_one();
    }
    thread_.join();
    receiver_.set_wake_hook({});
  }

 private:
  void loop() {
    for (;;) {
      bool last = false;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return woken_ || stopping_; });
        woken_ = false;
        last = stopping_;
      }
      for (const UiEvent& event : receiver_.drain()) {
        const std::string line = ui_event_json(event) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
      }
      std::fflush(stdout);
      if (last) return;
    }
  }

  UiEventReceiver receiver_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  // Set up as the launcher's entry does, so that benchmarks through the driver see its memory.
  platform::set_up_allocator();
  platform::capture_executable_path();
  logging::current_thread_number();
  logging::install(stderr, stderr);
  install_crash_handler();

  std::vector<std::string> args(argv, argv + argc);
  std::string bundle_text(BUILTIN_BUNDLE_TEXT);
  if (const std::string bundle_file = env_text("HEADLESS_DRIVER_BUNDLE_FILE"); !bundle_file.empty()) {
    auto text = read_text_file(bundle_file, kSmallFileMaxBytes);
    if (!text) {
      logging::error(logging::kLauncher, "КРИТИЧЕСКАЯ ОШИБКА: {}", text.error());
      return 1;
    }
    bundle_text = std::move(text).value();
  }
  auto state = start_first_stage(args, bundle_text, [](LogoSource) {});  // a test driver never touches the desktop
  if (!state) {
    logging::error(logging::kLauncher, "КРИТИЧЕСКАЯ ОШИБКА: {}", state.error());
    return 1;
  }
  Runtime& runtime = *state->runtime;

  auto settings = std::make_shared<SharedSettings>(startup_settings(state->config));
  auto [window_sender, window_receiver] = make_ui_event_channel();
  auto [command_sender, command_receiver] = make_worker_command_channel(runtime.io().get_executor());
  EventPrinter printer(std::move(window_receiver));

  ControllerInputs inputs = make_controller_inputs(*state, settings, window_sender, std::move(command_receiver));
  ControllerOptions options;
  // Tests only: a CA for their TLS servers, trusted besides the built-in roots.
  std::string extra_ca_pem;
  if (const std::string ca_file = env_text("HEADLESS_DRIVER_EXTRA_CA_FILE"); !ca_file.empty()) {
    auto pem = read_text_file(ca_file, kSmallFileMaxBytes);
    if (!pem) {
      logging::error(logging::kLauncher, "КРИТИЧЕСКАЯ ОШИБКА: {}", pem.error());
      return 1;
    }
    extra_ca_pem = std::move(pem).value();
  }
  options.extra_ca_pem = extra_ca_pem;
  options.steps = default_controller_steps(runtime.blocking(), extra_ca_pem);
  options.blocking = &runtime.blocking();
  if (const std::string scale = env_text("HEADLESS_DRIVER_BACKOFF_SCALE"); !scale.empty()) {
    options.backoff.scale = std::strtod(scale.c_str(), nullptr);
  }
  launcher::testing::Gate ended;
  asio::co_spawn(runtime.io(), controller_task(std::move(inputs), std::move(options)),
                 [&ended](std::exception_ptr error) {
                   if (error) report_failure(error);
                   ended.open();
                 });

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto message = parse_json_value(line);
    std::optional<WorkerCommand> command;
    if (message) command = worker_command_from_message(*message);
    if (!command) {
      logging::warn(logging::kLauncher, "headless_driver: команда не распознана: {}", line);
      continue;
    }
    const bool exit = std::holds_alternative<WorkerCommand::Exit>(command->value);
    (void)command_sender.send(std::move(*command));
    if (exit) break;
  }
  // Like the window, the driver holds the only sender: without it the controller ends on its own.
  command_sender.reset();
  ended.wait();
  printer.stop();
  runtime.shutdown();
  return 0;
}
