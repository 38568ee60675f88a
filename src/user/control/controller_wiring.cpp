// The controller's steps wired to the update engine, the automatic server choice and the
// self-update check.
#include <stdexcept>
#include <utility>

#include "user/runtime/blocking_call.hpp"
#include "user/control/controller_wiring.hpp"
#include "user/control/game_launch.hpp"
#include "user/patcher/download_queue.hpp"
#include "user/patcher/game_folder_check.hpp"
#include "user/patcher/manifest_fetch.hpp"
#include "user/self_update/self_update_check.hpp"
#include "user/servers/server_selector.hpp"

namespace launcher {
namespace {

asio::awaitable<Result<Manifest>> fetch_step(UpdateContextPtr context) {
  // The fetch keeps a reference to the context; this frame holds it until the fetch ends.
  co_return co_await fetch_manifest(*context);
}

asio::awaitable<Result<std::vector<FileEntry>>> check_step(UpdateContextPtr context, const Manifest& manifest,
                                                           bool full_scan, FileStateCachePreloadPtr preload) {
  CheckOptions options;
  options.cache_preload = std::move(preload);
  co_return co_await check_files(std::move(context), manifest, full_scan, std::move(options));
}

asio::awaitable<Status> download_step(UpdateContextPtr context, std::vector<FileEntry> files,
                                      const Manifest& manifest) {
  // The engine takes the files before the context, the reverse of the step's own signature, so
  // this wrapper also adapts the argument order.
  co_return co_await download_files(std::move(files), std::move(context), manifest);
}

// Launches on the blocking pool, so the controller's executor is not held up meanwhile. A failure
// becomes an Error event for the window and nothing is returned, so the controller goes on to its
// next command.
asio::awaitable<void> start_game_client(asio::thread_pool& blocking, Config config, UiEventSender window) {
  // Only the game section is copied into the closure, so the pool thread works on its own copy and
  // not on this frame's config.
  auto start = [game = config.game] { return launch_game(game); };
  Status started = co_await run_blocking(blocking, start);
  if (!started) send_ui_event(window, UiEvent::Error{started.error()});
}

// A choice that cannot build any HTTP client ends the controller with a fatal error.
asio::awaitable<UpdateServerChoice> choose_server(asio::thread_pool& blocking, std::string extra_ca_pem,
                                                  Config config, std::vector<UpdateMirrorEntry> mirrors,
                                                  std::string language, UiEventSender window) {
  ServerSelectorOptions options;
  options.extra_ca_pem = std::move(extra_ca_pem);
  Result<ServerChoice> choice = co_await select_update_server(std::move(config), std::move(mirrors),
                                                              std::move(language), std::move(window), blocking,
                                                              std::move(options));
  // UpdateServerChoice has no place for an error, so the text travels in an exception. Neither the
  // controller's start nor its change of server catches it.
  if (!choice) throw std::runtime_error(choice.error());
  // The pins go along because the controller compares them with those of its current update client
  // before a job and rebuilds the client when they differ.
  co_return UpdateServerChoice{choice->latency, std::move(choice->url), std::move(choice->pins)};
}

// The check's result is dropped here, but an exception still reaches the controller, which reports
// it unless it is a cancellation.
asio::awaitable<void> self_update(asio::thread_pool& blocking, std::string extra_ca_pem, Config config,
                                  std::string version, UiEventSender window) {
  http::ClientOptions client_options = self_update_client_options();
  client_options.extra_ca_pem = std::move(extra_ca_pem);
  (void)co_await check_updater_update(std::move(config), std::move(version), std::move(window), blocking,
                                      std::move(client_options));
}

}  // namespace

// The stored lambdas refer to the pool, so it must outlive the returned record and every coroutine
// started through it. The certificate text is copied into the two lambdas that pass it on.
ControllerStepsPtr default_controller_steps(asio::thread_pool& blocking, std::string extra_ca_pem) {
  auto steps = std::make_shared<ControllerSteps>();
  steps->fetch_manifest = fetch_step;
  steps->preload_check = preload_file_state_cache;
  steps->check_files = check_step;
  steps->download_files = download_step;
  // A plain function that returns the coroutine's awaitable: config and window move into the
  // coroutine's own parameters, so it does not depend on the lambda's captures once the call has
  // returned.
  steps->launch_game = [&blocking](Config config, UiEventSender window) {
    return start_game_client(blocking, std::move(config), std::move(window));
  };
  // The certificate text is copied at each call, not moved out, because a server can be chosen
  // again later, when the player clears the manual choice.
  steps->select_update_server = [&blocking, extra_ca_pem](Config config, std::vector<UpdateMirrorEntry> mirrors,
                                                          std::string language, UiEventSender window) {
    return choose_server(blocking, extra_ca_pem, std::move(config), std::move(mirrors), std::move(language),
                         std::move(window));
  };
  steps->check_updater_update = [&blocking, extra_ca_pem](Config config, std::string version, UiEventSender window) {
    return self_update(blocking, extra_ca_pem, std::move(config), std::move(version), std::move(window));
  };
  return steps;
}

}  // namespace launcher
