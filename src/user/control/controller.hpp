#pragma once
// The controller task: turns the window's commands into work. At its start (outside preview mode)
// it runs the self-update check and the first choice of update server together, builds the update
// HTTP client and the UpdateContext, and tells the window which server is active; then it serves
// the commands in order of arrival, runs at most one update job at a time, starts the game
// directly when the game files were verified since the launcher started, changes the update
// server, passes cancellation to the engine, and ends on Exit. In preview mode it only answers
// each command with a note.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "platform/environment.hpp"
#include "user/config/config.hpp"
#include "user/control/controller_steps.hpp"
#include "user/config/launcher_bundle.hpp"
#include "user/patcher/retry_backoff.hpp"
#include "user/settings/shared_settings.hpp"
#include "user/channels/ui_event_channel.hpp"
#include "user/channels/worker_command_channel.hpp"

namespace launcher {

// What the start-up sequence hands the controller.
struct ControllerInputs {
  Config config;                                 // the merged configuration, the controller's own copy
  std::string current_version;                   // the bundle's updater_version
  std::vector<std::string> allowed_update_urls;  // addresses a player may pick by hand
  SharedSettingsPtr settings;
  UiEventSender window;
  WorkerCommandReceiver commands;
  std::shared_ptr<const std::vector<UpdateMirrorEntry>> update_servers;  // mirror_list of the bundle
  bool preview = false;
};

// How the controller reaches the rest of the program.
struct ControllerOptions {
  ControllerStepsPtr steps;               // required outside preview mode
  asio::thread_pool* blocking = nullptr;  // the runtime's pool for blocking work; required outside preview mode
  platform::EnvLookup environment = platform::system_environment();  // per-user folders of the engine
  // How long Exit waits for a running job before it aborts it.
  std::chrono::steady_clock::duration exit_grace = std::chrono::seconds(2);
  // Tests only: one more CA the update client trusts besides the built-in roots.
  std::string extra_ca_pem{};
  // Tests only: how the engine's retries wait (the real back-off unless changed).
  BackoffTiming backoff{};
  // Called once each update job's task has ended (tests wait for it); may be empty.
  std::function<void()> job_ended;
};

// Serves the commands until Exit or until every sender of the command channel is gone. Runs on the
// runtime; update jobs run as tasks of their own beside it. A job still running when the
// controller ends because the channel closed goes on (it keeps the UpdateContext alive).
asio::awaitable<void> controller_task(ControllerInputs inputs, ControllerOptions options);

}  // namespace launcher
