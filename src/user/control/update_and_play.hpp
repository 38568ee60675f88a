#pragma once
// One update job: removes stale partial downloads, brings the game folder up to date with the
// release on the active update source and then, when asked or when automatic start is on, starts
// the game. Everything it has to say goes to the window as UiEvents; it writes no log lines.
#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "user/config/config.hpp"
#include "user/control/controller_steps.hpp"
#include "user/config/launcher_bundle.hpp"
#include "user/channels/ui_event.hpp"
#include "user/channels/ui_event_channel.hpp"
#include "user/patcher/update_context.hpp"

namespace launcher {

struct UpdateJobInputs {
  UpdateContextPtr context;
  Config config;  // the job's own copy
  UiEventSender window;
  std::shared_ptr<const std::vector<UpdateMirrorEntry>> update_servers;
  // Set when a job started by Play succeeds; shared with the controller.
  std::shared_ptr<std::atomic<bool>> files_verified;
  bool full_scan = false;       // hash every file instead of trusting the file-state cache
  bool play_requested = false;  // start the game after a successful run
};

// The final event of a run that failed with `error_text`: Cancelled for a cancellation text,
// MirrorError (with every listed server) for a server failure when at least two servers are
// listed, else Error. The text goes out unchanged.
UiEvent job_failure_event(std::string_view error_text, const std::vector<UpdateMirrorEntry>& servers);

// Runs one job. The cancel flag is not touched here: the controller clears it as it starts the
// job, so a Cancel sent right after the start reaches this run.
asio::awaitable<void> update_and_play(UpdateJobInputs inputs, ControllerStepsPtr steps);

}  // namespace launcher
