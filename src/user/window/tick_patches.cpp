#include "user/window/tick_patches.hpp"

#include <cmath>
#include <utility>

#include "user/window/ui_patch.hpp"

namespace launcher {
namespace {

// Copies every key of `from` into `into`.
void merge_keys(nlohmann::json& into, nlohmann::json from) {
  for (auto& [key, value] : from.items()) into[key] = std::move(value);
}

}  // namespace

void TickPatches::add(UiEvent event, GuiState& state) {
  if (event.is<UiEvent::Status>() || event.is<UiEvent::SourceReady>()) {
    add_status(std::move(event));
    return;
  }
  if (const auto* progress = event.get_if<UiEvent::Progress>()) {
    add_progress(*progress);
    return;
  }
  if (event.is<UiEvent::Labels>()) {
    add_labels(std::move(event));
    return;
  }
  if (event.is<UiEvent::FilesCount>()) {
    run_.files_count = std::move(event);
    run_.open = true;
    return;
  }
  if (const auto* running = event.get_if<UiEvent::UpdateRunning>()) {
    run_.update_running = running->running;
    run_.open = true;
    return;
  }
  if (event.is<UiEvent::MirrorState>()) {
    run_.mirror_state = std::move(event);
    run_.open = true;
    return;
  }
  if (event.is<UiEvent::FileProgress>() || event.is<UiEvent::FileDone>()) {
    (void)ui_event_patch(std::move(event), language_, state);  // rows only; no patch
    return;
  }
  // Ordered content. The run before it goes first, with the state as it is now: the events it
  // holds never touch the window state, so building them later changes nothing.
  close_run();
  auto patch = ui_event_patch(std::move(event), language_, state);
  if (!patch) return;
  const bool log_only = patch->size() == 1 && patch->contains("logText");
  if (log_only && last_is_log_) {
    // The page adds a log block line by line, so two blocks in a row are one block joined by a
    // line feed.
    auto& text = calls_.back()["logText"].get_ref<std::string&>();
    text.push_back('\n');
    text += (*patch)["logText"].get_ref<const std::string&>();
    return;
  }
  calls_.push_back(std::move(*patch));
  last_is_log_ = log_only;
}

void TickPatches::add_progress(const UiEvent::Progress& progress) {
  const bool file_set = !std::isnan(progress.file_percent);
  if (file_set && run_.files_count) close_run();  // the page would apply the counter's bar last
  if (file_set || !run_.file_percent_set) run_.file_percent = progress.file_percent;
  if (!std::isnan(progress.total_percent) || !run_.total_percent_set) run_.total_percent = progress.total_percent;
  run_.file_percent_set = run_.file_percent_set || file_set;
  run_.total_percent_set = run_.total_percent_set || !std::isnan(progress.total_percent);
  run_.has_progress = true;
  run_.open = true;
}

namespace {

// Whether two status events show the same text.
bool same_status(const UiEvent& a, const UiEvent& b) {
  if (const auto* x = a.get_if<UiEvent::Status>()) {
    const auto* y = b.get_if<UiEvent::Status>();
    return y != nullptr && x->text == y->text;
  }
  const auto* x = a.get_if<UiEvent::SourceReady>();
  const auto* y = b.get_if<UiEvent::SourceReady>();
  return x != nullptr && y != nullptr && x->label == y->label;
}

}  // namespace

const TickPatches::ActivityStep* TickPatches::last_step(bool status) const {
  for (auto it = run_.activity.rbegin(); it != run_.activity.rend(); ++it) {
    if (it->status.has_value() == status) return &*it;
  }
  return nullptr;
}

void TickPatches::add_status(UiEvent event) {
  // A status that the run shows already changes nothing on the page.
  const ActivityStep* last = last_step(true);
  if (last == nullptr || !same_status(*last->status, event)) run_.activity.push_back(ActivityStep{std::move(event), {}});
  run_.open = true;
}

void TickPatches::add_labels(UiEvent event) {
  const std::string& label = event.get_if<UiEvent::Labels>()->file_label;
  const ActivityStep* last = last_step(false);
  if (last == nullptr || last->file_label != label) run_.activity.push_back(ActivityStep{std::nullopt, label});
  run_.labels = std::move(event);
  run_.open = true;
}

void TickPatches::add_active_files(nlohmann::json patch) {
  run_.active_files = std::move(patch);
  run_.open = true;
}

void TickPatches::close_run() {
  if (!run_.open) return;
  Run run = std::move(run_);
  run_ = Run{};
  // None of these events changes the window state; a scratch state keeps that visible.
  GuiState unused;
  nlohmann::json patch = nlohmann::json::object();
  auto put = [&](std::optional<UiEvent>& event) {
    if (event) merge_keys(patch, *ui_event_patch(std::move(*event), language_, unused));
  };
  // One patch applies at most a status and then a file label: any other series of changes goes
  // along as steps.
  const auto& steps = run.activity;
  const bool plain = steps.empty() || (steps.size() == 1) ||
                     (steps.size() == 2 && steps[0].status.has_value() && !steps[1].status.has_value());
  if (plain) {
    if (!steps.empty() && steps.front().status) put(run.activity.front().status);
  } else {
    nlohmann::json replay = nlohmann::json::array();
    for (ActivityStep& step : run.activity) {
      if (step.status) {
        nlohmann::json status = *ui_event_patch(std::move(*step.status), language_, unused);
        patch["statusText"] = status["statusText"];
        replay.push_back(std::move(status));
      } else {
        replay.push_back({{"fileLabel", std::move(step.file_label)}});
      }
    }
    patch["activitySteps"] = std::move(replay);
  }
  if (run.has_progress) {
    patch["fileProgress"] = percent_json(run.file_percent);
    patch["totalProgress"] = percent_json(run.total_percent);
  }
  put(run.labels);
  put(run.files_count);
  if (run.update_running) patch["updateRunning"] = *run.update_running;
  put(run.mirror_state);
  if (run.active_files) merge_keys(patch, std::move(*run.active_files));
  calls_.push_back(std::move(patch));
  last_is_log_ = false;
}

const std::vector<nlohmann::json>& TickPatches::calls() {
  close_run();
  return calls_;
}

std::string TickPatches::script() {
  const auto& all = calls();
  if (all.empty()) return {};
  if (all.size() == 1) return patch_script(all.front());
  std::string out;
  for (const auto& patch : all) {
    if (!out.empty()) out.push_back('\n');
    out += "try{" + patch_script(patch) + "}catch(e){}";
  }
  return out;
}

}  // namespace launcher
