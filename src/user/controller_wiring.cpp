// The controller's steps in a build without the update engine and the server choice: the game
// client is started for real; the update server is the configuration's primary address without
// probing; there is no self-update check; an update run ends with an error that says the update is
// not available, so the page leaves its busy state.
#include "user/controller_wiring.hpp"

#include <utility>

#include "user/blocking_call.hpp"
#include "user/game_launch.hpp"
#include "user/update_server_list.hpp"

namespace launcher {
namespace {

constexpr std::string_view kUpdateUnavailable = "Обновление файлов игры недоступно в этой сборке лаунчера";

asio::awaitable<void> start_game_client(asio::thread_pool& blocking, Config config, UiEventSender window) {
  auto start = [game = config.game] { return launch_game(game); };
  Status started = co_await run_blocking(blocking, start);
  if (!started) send_ui_event(window, UiEvent::Error{started.error()});
}

asio::awaitable<UpdateServerChoice> primary_server(Config config, std::vector<UpdateMirrorEntry> mirrors,
                                                   std::string language, UiEventSender window) {
  std::string url = config.server.update_server_url;
  send_ui_event(window, UiEvent::SourceReady{0, update_source_label(language, url, mirrors)});
  co_return UpdateServerChoice{0, std::move(url)};
}

}  // namespace

ControllerStepsPtr default_controller_steps(asio::thread_pool& blocking) {
  auto steps = std::make_shared<ControllerSteps>();
  steps->fetch_manifest = [](UpdateContextPtr) -> asio::awaitable<Result<Manifest>> {
    co_return make_error(std::string(kUpdateUnavailable));
  };
  steps->check_files = [](UpdateContextPtr, const Manifest& manifest,
                          bool) -> asio::awaitable<Result<std::vector<FileEntry>>> { co_return manifest.files; };
  steps->download_files = [](UpdateContextPtr, std::vector<FileEntry>, const Manifest&) -> asio::awaitable<Status> {
    co_return make_error(std::string(kUpdateUnavailable));
  };
  steps->launch_game = [&blocking](Config config, UiEventSender window) {
    return start_game_client(blocking, std::move(config), std::move(window));
  };
  steps->select_update_server = primary_server;
  steps->check_updater_update = [](Config, std::string, UiEventSender) -> asio::awaitable<void> { co_return; };
  return steps;
}

}  // namespace launcher
