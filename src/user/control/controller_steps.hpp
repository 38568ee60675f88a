#pragma once
// The collaborators of the controller and its update jobs: the engine's steps, the start of the
// game client, the choice of update server and the self-update check. The controller reaches them
// only through this record, so tests can give it fakes; default_controller_steps (in
// controller_wiring.hpp) gives the program's own.
//
// Every function returns a coroutine that the caller awaits at once; arguments are taken by value
// or by a reference that the caller keeps alive until the coroutine ends. The record itself is held
// by shared pointer by everybody who may still call it, so a coroutine lambda stored here may refer
// to its own captures.
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "shared/manifest.hpp"
#include "shared/result.hpp"
#include "user/config/config.hpp"
#include "user/http/http_client.hpp"
#include "user/config/launcher_bundle.hpp"
#include "user/channels/ui_event.hpp"
#include "user/channels/ui_event_channel.hpp"
#include "user/patcher/file_state_cache_preload.hpp"
#include "user/patcher/update_context.hpp"

namespace launcher {

// The update server that a choice settled on.
struct UpdateServerChoice {
  UiMillis latency = 0;  // the winning probe's time; 0 when no probe chose it
  std::string url;
  // The addresses the winning probe used when it reached the server only through a resolver over
  // HTTPS; the update client pins them so that its requests reach the chosen server the same way.
  std::vector<http::AddressPin> pins{};
};

struct ControllerSteps {
  // The release's manifest from the active update source, verified.
  std::function<asio::awaitable<Result<Manifest>>(UpdateContextPtr context)> fetch_manifest;

  // Starts reading what the check will need of the player's files before the manifest is there
  // (the file-state cache); nothing when there is nothing to read. May be left empty.
  std::function<FileStateCachePreloadPtr(const UpdateContext& context)> preload_check;

  // The files of the manifest that must be downloaded, in manifest order; `preload` is what
  // preload_check started for this run (or nothing).
  std::function<asio::awaitable<Result<std::vector<FileEntry>>>(UpdateContextPtr context, const Manifest& manifest,
                                                                bool full_scan, FileStateCachePreloadPtr preload)>
      check_files;

  // Brings every listed file into the game folder; sends Progress(100, 100) and Done itself on
  // success.
  std::function<asio::awaitable<Status>(UpdateContextPtr context, std::vector<FileEntry> files,
                                        const Manifest& manifest)>
      download_files;

  // Starts the game client; reports a failure to the window itself.
  std::function<asio::awaitable<void>(Config config, UiEventSender window)> launch_game;

  // The automatic choice of update server; sends its own UiEvent::SourceReady.
  std::function<asio::awaitable<UpdateServerChoice>(Config config, std::vector<UpdateMirrorEntry> mirrors,
                                                    std::string language, UiEventSender window)>
      select_update_server;

  // The start-up check for a newer launcher; sends its own offer. Its outcome is not used.
  std::function<asio::awaitable<void>(Config config, std::string current_version, UiEventSender window)>
      check_updater_update;
};

using ControllerStepsPtr = std::shared_ptr<const ControllerSteps>;

}  // namespace launcher
