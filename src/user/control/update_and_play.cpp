#include "user/control/update_and_play.hpp"

#include <string>
#include <utility>

#include "user/runtime/blocking_call.hpp"
#include "user/control/server_error_markers.hpp"
#include "user/control/stale_partial_downloads.hpp"
#include "user/i18n/translation.hpp"

// g++ 12 inlines Asio's frame allocation (aligned_alloc) into this coroutine's ramp and then takes
// the frame's own operator delete, which it cannot see frees with free(), for a mismatch: a false
// -Wmismatched-new-delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace launcher {
namespace {

asio::awaitable<void> clean_stale_partials(const UpdateJobInputs& in) {
  const std::filesystem::path root(in.config.game.game_path);
  StalePartialCleanup cleanup;
  if (in.context->blocking != nullptr) {
    cleanup = co_await run_blocking(*in.context->blocking, [&root] { return remove_stale_partial_downloads(root); });
  } else {
    cleanup = remove_stale_partial_downloads(root);
  }
  if (auto text = stale_cleanup_log_text(cleanup)) send_ui_event(in.window, UiEvent::Log{std::move(*text)});
}

}  // namespace

UiEvent job_failure_event(std::string_view error_text, const std::vector<UpdateMirrorEntry>& servers) {
  if (is_cancellation_text(error_text)) return UiEvent::Cancelled{};
  if (servers.size() >= 2 && matches_server_marker(error_text)) {
    return UiEvent::MirrorError{std::string(error_text), servers};
  }
  return UiEvent::Error{std::string(error_text)};
}

namespace {

const std::vector<UpdateMirrorEntry>& listed_servers(const UpdateJobInputs& in) {
  static const std::vector<UpdateMirrorEntry> none;
  return in.update_servers ? *in.update_servers : none;
}

void send_failure(const UpdateJobInputs& in, const std::string& text) {
  send_ui_event(in.window, job_failure_event(text, listed_servers(in)));
}

}  // namespace

asio::awaitable<void> update_and_play(UpdateJobInputs inputs, ControllerStepsPtr steps) {
  const UpdateJobInputs& in = inputs;

  // Read while the folder is cleaned and the manifest fetched.
  FileStateCachePreloadPtr preload = steps->preload_check ? steps->preload_check(*in.context) : nullptr;
  // An earlier job ended at its answer and may have left install rounds that still flush or rename
  // temporary names, and tasks whose blocking job still writes one: none of them is removed from
  // under such work.
  co_await in.context->unsettled_work.settled();
  co_await clean_stale_partials(in);
  send_ui_event(in.window, UiEvent::Progress{0, 0});
  send_ui_event(in.window, UiEvent::Labels{"", "", ""});

  Result<Manifest> manifest = co_await steps->fetch_manifest(in.context);
  if (!manifest) {
    send_failure(in, manifest.error());
    co_return;
  }
  if (manifest->mandatory_update) send_ui_event(in.window, UiEvent::Log{i18n_marker("launcherMandatoryUpdate")});

  Result<std::vector<FileEntry>> files = co_await steps->check_files(in.context, *manifest, in.full_scan,
      std::move(preload));
  if (!files) {
    send_failure(in, files.error());
    co_return;
  }
  if (files->empty()) {
    send_ui_event(in.window, UiEvent::Status{i18n_marker("launcherClientUpToDate")});
    send_ui_event(in.window, UiEvent::Progress{100, 100});
    send_ui_event(in.window, UiEvent::Done{});
  } else {
    Status downloaded = co_await steps->download_files(in.context, std::move(*files), *manifest);
    if (!downloaded) {
      // The job ends with its answer; the install rounds the download left go on without it.
      send_failure(in, downloaded.error());
      co_return;
    }
  }

  if (in.play_requested) {
    if (in.files_verified) in.files_verified->store(true);
    co_await steps->launch_game(in.config, in.window);
  } else if (in.config.game.auto_start_game) {
    co_await steps->launch_game(in.config, in.window);
  }
}

}  // namespace launcher
