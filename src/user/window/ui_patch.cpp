/*
 * Turns a UI event into a JSON object of page keys, and such an object into a script call. A
 * visitor picks the handler by event type; it either returns a patch or only changes the
 * active-file rows in GuiState and marks them dirty, and active_files_patch renders those rows
 * separately. The events that end a run share final_state_patch_value, which empties the rows and
 * resets the page's transfer fields. GuiState also holds the self-update offer and a flag for
 * whether its modal is on screen, and several handlers must keep the two in step.
 */
#include "user/window/ui_patch.hpp"

#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include "shared/json_value.hpp"
#include "shared/unicode_trim.hpp"
#include "user/i18n/translation.hpp"
#include "user/runtime/logging.hpp"
#include "user/window/error_status_text.hpp"
#include "user/window/redact_urls.hpp"

namespace launcher {
namespace {

using nlohmann::json;

// A background status or log text as the player sees it: a marker text translated, then every
// web address hidden.
std::string shown_text(std::string_view language, std::string_view text) {
  // Redaction runs on the translated text, so an address that comes through the translation is
  // hidden too.
  return redact_urls(translate_marker_text(language, text));
}

// The speed part (up to and including the first "/s") and the amount part of a transfer text
// "{speed}/s  {done} / {total}".
std::pair<std::string, std::string> split_transfer_text(const std::string& text) {
  if (is_blank(text)) return {};
  // For "1.5 MB/s  3 MB / 10 MB" the match is at 6, so the first 8 characters give "1.5 MB/s" and
  // the trimmed rest gives "3 MB / 10 MB". The slash in the amount is followed by a space and
  // cannot match. Without "/s" the whole text counts as speed.
  const size_t at = text.find("/s");
  if (at == std::string::npos) return {text, ""};
  const std::string_view whole(text);
  return {std::string(trim_unicode(whole.substr(0, at + 2))), std::string(trim_unicode(whole.substr(at + 2)))};
}

// Finds or creates the row, so progress for a path that was never announced still gets one. An
// existing row keeps its values; the path is filled in only on creation.
ActiveFile& row_for(GuiState& state, const std::string& path) {
  auto [it, inserted] = state.active_files.try_emplace(path);
  if (inserted) it->second.path = path;
  return it->second;
}

// At the end of a run a stored self-update offer is dropped unless its modal is the one on screen.
void apply_offer_rule(GuiState& state) {
  if (!state.update_offer_pending) state.pending_update_offer.reset();
}

json modal_ok(std::string title, std::string message, std::string hint, std::string_view language) {
  return json{{"visible", true},          {"title", std::move(title)},
              {"message", std::move(message)}, {"hint", std::move(hint)},
              {"primary", tr(language, "launcherOk")}, {"secondary", nullptr}};
}

// The visitor behind ui_event_patch. Handlers take the event by non-const reference so that they
// can move its texts out, which leaves the event unusable afterwards. An empty result means that
// there is nothing to send for this event.
struct ToPatch {
  std::string_view language;
  GuiState& state;

  std::optional<json> operator()(UiEvent::Status& e) const { return json{{"statusText", shown_text(language, e.text)}}; }
  std::optional<json> operator()(UiEvent::Log& e) const { return json{{"logText", shown_text(language, e.text)}}; }
  std::optional<json> operator()(UiEvent::Progress& e) const {
    return json{{"fileProgress", percent_json(e.file_percent)}, {"totalProgress", percent_json(e.total_percent)}};
  }
  std::optional<json> operator()(UiEvent::FileStarted& e) const {
    (void)row_for(state, e.path);
    // Only the log line travels in this patch; the flag marks the row list as changed for a patch
    // of its own.
    state.active_files_dirty = true;
    return json{{"logText", tr(language, "launcherDownloadingLog", {{"server", e.server}, {"path", e.path}})}};
  }
  std::optional<json> operator()(UiEvent::Labels& e) const {
    auto [speed, amount] = split_transfer_text(e.transfer_text);
    return json{{"fileLabel", std::move(e.file_label)}, {"speedLabel", std::move(speed)},
                {"downloadedLabel", std::move(amount)}};
  }
  std::optional<json> operator()(UiEvent::FileProgress& e) const {
    ActiveFile& row = row_for(state, e.path);
    // The percent goes through the row's setter, while the texts are plain replacements of the
    // previous ones.
    row.set_percent(e.percent);
    row.downloaded_text = std::move(e.downloaded_text);
    row.speed_text = std::move(e.speed_text);
    state.active_files_dirty = true;
    return std::nullopt;
  }
  std::optional<json> operator()(UiEvent::FileDone& e) const {
    state.active_files.erase(e.path);
    state.active_files_dirty = true;  // also without a row: the page gets the list again
    return std::nullopt;
  }
  std::optional<json> operator()(UiEvent::FilesCount& e) const {
    const std::string done = std::to_string(e.done);
    const std::string total = std::to_string(e.total);
    return json{{"filesCount", tr(language, "launcherFilesCountLabel", {{"done", done}, {"total", total}})}};
  }
  std::optional<json> operator()(UiEvent::Error& e) const {
    logging::error(logging::kGui, "Ошибка обновления: {}", e.text);
    // The log above gets the full text; the status and the page's log line are built from this
    // trimmed copy with its addresses hidden.
    const std::string shown = redact_urls(trim_unicode(e.text));
    const std::string status = error_status_text(shown, language);
    // Runs before the final patch, as in Done and Cancelled: an offer whose modal was covered by
    // another one is forgotten here.
    apply_offer_rule(state);
    return final_state_patch_value(status, shown, 0, 0, state);
  }
  std::optional<json> operator()(UiEvent::Done&) const {
    logging::info(logging::kGui, "Обновление завершено успешно");
    const std::string text = tr(language, "launcherPatchComplete");
    apply_offer_rule(state);
    return final_state_patch_value(text, text, 100, 100, state);
  }
  std::optional<json> operator()(UiEvent::Cancelled&) const {
    logging::info(logging::kGui, "Обновление отменено пользователем");
    const std::string text = tr(language, "statusCancelled");
    apply_offer_rule(state);
    return final_state_patch_value(text, text, 0, 0, state);
  }
  std::optional<json> operator()(UiEvent::UpdateRunning& e) const { return json{{"updateRunning", e.running}}; }
  std::optional<json> operator()(UiEvent::SelfUpdateOffer& e) const {
    std::string message = tr(language, "launcherSelfUpdateChangelog", {{"version", e.offer.version}});
    // A blank changelog adds nothing, so the message does not end in an empty line.
    if (!is_blank(e.offer.changelog)) message += "\n" + e.offer.changelog;
    state.pending_update_offer = std::move(e.offer);
    // The offer and this flag are separate: ShowModal clears only the flag, and the offer then
    // lasts until an event that ends a run drops it.
    state.update_offer_pending = true;
    return json{{"modal",
                 {{"visible", true},
                  {"title", tr(language, "launcherSelfUpdateTitle")},
                  {"message", std::move(message)},
                  {"hint", tr(language, "launcherSelfUpdateHint")},
                  {"primary", tr(language, "updateLauncherButton")},
                  {"secondary", tr(language, "launcherLater")}}}};
  }
  std::optional<json> operator()(UiEvent::SourceReady& e) const {
    std::string text = tr(language, "launcherUpdateSourceReady");
    const std::string_view label = trim_unicode(e.label);
    // A label "Main" gives the ready text followed by " · Main"; a label of nothing but white
    // space leaves the text alone.
    if (!label.empty()) text.append(" \u00B7 ").append(label);
    return json{{"statusText", std::move(text)}};
  }
  std::optional<json> operator()(UiEvent::HeroServers& e) const {
    return json{{"homeHeroServers", std::move(e.value)}};
  }
  std::optional<json> operator()(UiEvent::HeroServersError&) const {
    return json{{"homeHeroServers", {{"fetchError", true}, {"message", tr(language, "launcherHeroServersUnavailable")}}}};
  }
  std::optional<json> operator()(UiEvent::ShowModal& e) const {
    state.update_offer_pending = false;  // another modal covers the offer; the offer itself stays
    return json{{"modal", modal_ok(std::move(e.title), std::move(e.message), e.hint.value_or(""), language)}};
  }
  std::optional<json> operator()(UiEvent::MirrorError& e) const {
    logging::error(logging::kGui, "Ошибка обновления (предложение сменить VPS): {}", e.error);
    const std::string shown = redact_urls(trim_unicode(e.error));
    const std::string status = error_status_text(shown, language);
    std::string message = tr(language, "launcherMirrorErrorIntro") + "\n\n" + shown;
    // Unlike the other run ends, this one drops the offer even when its modal is on screen,
    // because the patch brings a modal of its own that takes its place.
    state.pending_update_offer.reset();
    state.update_offer_pending = false;
    // The final-state patch is the base, and the modal is added to it, so the page gets the reset
    // and the choices in one call.
    json patch = final_state_patch_value(status, shown, 0, 0, state);
    json modal = modal_ok(tr(language, "launcherMirrorErrorTitle"), std::move(message), "", language);
    json choices = json::array();
    for (auto& m : e.mirrors) choices.push_back({{"name", std::move(m.name)}, {"url", std::move(m.url)}});
    modal["mirrorChoices"] = std::move(choices);
    modal["autoMirrorLabel"] = tr(language, "launcherMirrorAutoPick");
    patch["modal"] = std::move(modal);
    return patch;
  }
  std::optional<json> operator()(UiEvent::MirrorState& e) const {
    return json{{"mirrorActiveUrl", std::move(e.active_url)}, {"mirrorPreferredUrl", std::move(e.preferred_url)}};
  }
  std::optional<json> operator()(UiEvent::FeedDocument& e) const {
    // A feed without a document still gets an answer, with `ok` false and no `data` key.
    json answer{{"feed", std::move(e.feed)}, {"ok", e.document.has_value()}};
    if (e.document) answer["data"] = std::move(*e.document);
    return json{{"feedDocument", std::move(answer)}};
  }
};

}  // namespace

std::string patch_script(const nlohmann::json& patch) {
  auto text = dump_json(patch);
  // The writer replaces bad UTF-8 itself; a failure of any other kind leaves the page as it is.
  return "window.LauncherUI.applyPatch(" + (text ? std::move(text).value() : std::string("{}")) + ");";
}

nlohmann::json percent_json(float value) {
  // NaN must be caught first: fmax ignores a NaN operand, so the clamp would turn "no value" into
  // 0. Other values are held to 0 to 100, so 130 gives 100 and -5 gives 0.
  if (std::isnan(value)) return nullptr;
  return static_cast<double>(std::fmin(std::fmax(value, 0.0F), 100.0F));
}

// Takes the event by value because the handlers move out of it; a caller that still needs the
// event must pass a copy.
std::optional<nlohmann::json> ui_event_patch(UiEvent event, std::string_view language, GuiState& state) {
  return std::visit(ToPatch{language, state}, event.value);
}

// The result is empty when the event changed only the rows; that case must not become a script
// with an empty patch.
std::optional<std::string> ui_event_to_patch(UiEvent event, std::string_view language, GuiState& state) {
  auto patch = ui_event_patch(std::move(event), language, state);
  if (!patch) return std::nullopt;
  return patch_script(*patch);
}

// Builds the patch that ends a run and clears the rows in the same step.
nlohmann::json final_state_patch_value(std::string_view status, std::string_view log, float file_progress,
                                       float total_progress, GuiState& state) {
  state.active_files.clear();
  // The patch below already carries an empty `activeFiles`, so no separate list patch is due.
  state.active_files_dirty = false;
  return json{{"statusText", status},
              {"logText", log},
              {"fileLabel", ""},
              {"speedLabel", ""},
              {"downloadedLabel", ""},
              {"fileProgress", percent_json(file_progress)},
              {"totalProgress", percent_json(total_progress)},
              {"activeFiles", json::array()},
              {"updateRunning", false}};
}

std::string final_state_patch(std::string_view status, std::string_view log, float file_progress,
                              float total_progress, GuiState& state) {
  return patch_script(final_state_patch_value(status, log, file_progress, total_progress, state));
}

// Renders the rows without touching the state, so clearing active_files_dirty is left to the
// caller. With no rows it yields an empty array, which is still a patch.
nlohmann::json active_files_patch(const GuiState& state) {
  json rows = json::array();
  // The map's order is the byte order of the paths (char_traits<char> compares as unsigned char).
  for (const auto& [path, row] : state.active_files) {
    // A NaN percent becomes null here too, the same as for the main bars.
    rows.push_back({{"path", row.path},
                    {"size_text", row.size_text},
                    {"percent", percent_json(row.percent)},
                    {"downloaded_text", row.downloaded_text},
                    {"speed_text", row.speed_text}});
  }
  return json{{"activeFiles", std::move(rows)}};
}

}  // namespace launcher
