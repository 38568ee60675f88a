#pragma once
// The page patches of one pump tick, gathered into as few page calls as leave the page in the same
// state as one call per event would.
//
// Keys the page simply sets (status, progress, labels, file counter, busy state, mirror state, the
// active-file list) are merged across consecutive events: within a run of such events only the
// last value of each key is sent. Events whose patch the page applies in order (log lines, modals,
// the end of a run, the game-server panel) end the run and keep their own call, in their place;
// log blocks that follow each other become one block (the page adds a block line by line).
// Two rules keep the merge exact for the page:
//   - a progress value that is null (a NaN) leaves the page's bar as it is, so it never replaces
//     an earlier value of the run;
//   - the file bar is moved both by `fileProgress` and by `filesCount`, and the page applies
//     `fileProgress` first within one patch: a file progress that follows a file counter in the
//     stream starts a new run.
// The activity line (status and file part) is the exception: with the details panel open, the page
// copies every change of it into the operation log, and it applies `statusText` before `fileLabel`
// within one patch. A run whose status and file-label changes are more than one status followed by
// one file label therefore also carries them all, in stream order, as `activitySteps` (objects of
// one key, `statusText` or `fileLabel`), which the page replays before the rest of the patch while
// its details panel is open; a status or label that repeats what the run shows is no change and is
// left out.
// A superseded label is never formatted, and a superseded status is translated only for the steps:
// a run keeps the last event of each kind and builds its patch only when the run ends.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "user/channels/ui_event.hpp"
#include "user/window/gui_state.hpp"

namespace launcher {

class TickPatches {
 public:
  explicit TickPatches(std::string language) : language_(std::move(language)) {}

  // Applies the event to the window state exactly as `ui_event_patch` does and adds its patch.
  void add(UiEvent event, GuiState& state);

  // Adds the active-file list patch (the pump's patch after the drain).
  void add_active_files(nlohmann::json patch);

  // The page calls gathered so far, in order, each a patch object; ends the current run.
  const std::vector<nlohmann::json>& calls();

  // One script for all calls: a single call is the plain patch script; several are each wrapped
  // in try/catch (so that a page error in one does not skip the others, as with separate
  // evaluations) and joined by line feeds. Empty when there is nothing to send.
  std::string script();

 private:
  // One change of the activity line: a status event, or a file label.
  struct ActivityStep {
    std::optional<UiEvent> status;  // Status or SourceReady; empty for a file label
    std::string file_label;
  };

  // The open run of set-type events: the last event of each kind, and the activity's changes.
  struct Run {
    std::vector<ActivityStep> activity;  // in stream order; the last status step is the run's status
    float file_percent = 0;
    float total_percent = 0;
    bool has_progress = false;
    bool file_percent_set = false;   // a non-NaN file percent was seen
    bool total_percent_set = false;  // a non-NaN total percent was seen
    std::optional<UiEvent> labels;
    std::optional<UiEvent> files_count;
    std::optional<bool> update_running;
    std::optional<UiEvent> mirror_state;
    std::optional<nlohmann::json> active_files;
    bool open = false;
  };

  void add_progress(const UiEvent::Progress& progress);
  // The run's last status step (`status`) or last file step; nothing when it has none.
  const ActivityStep* last_step(bool status) const;
  void add_status(UiEvent event);
  void add_labels(UiEvent event);
  void close_run();

  std::string language_;
  Run run_;
  std::vector<nlohmann::json> calls_;
  bool last_is_log_ = false;  // the last call holds nothing but a log block
};

}  // namespace launcher
