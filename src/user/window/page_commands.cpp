/*
 * Turns each message from the page into an action. handle_ipc_message() parses the text, and
 * dispatch() picks a branch by the exact command name: a loop event, a command for the controller,
 * or a method here. Settings are stored first, and GuiState and the page follow only on success,
 * so the interface does not announce a change that was not kept. Answers leave by two routes:
 * patches evaluated at once through GuiState, and failure modals queued as UI events.
 */
#include "user/window/page_commands.hpp"

#include <exception>
#include <utility>

#include "user/channels/worker_command_json.hpp"
#include "user/i18n/translation.hpp"
#include "user/runtime/logging.hpp"
#include "user/settings/feed_seen.hpp"
#include "user/window/cache_folder_open.hpp"
#include "user/window/link_open.hpp"
#include "user/window/page_command_patches.hpp"
#include "user/window/settings_form.hpp"
#include "user/window/ui_language.hpp"

namespace launcher {

PageCommands::PageCommands(PageCommandTargets targets) : t_(std::move(targets)) {}

void PageCommands::handle_ipc_message(std::string_view text) {
  // Called from the browser's message callback: nothing may unwind into it.
  try {
    auto message = IpcMessage::parse(text);
    if (message) dispatch(*message);
  } catch (const std::exception& e) {
    // Writing the log line can itself throw, for instance when memory runs out, so it has its own
    // guard.
    try {
      logging::warn(logging::kGui, "Команда страницы не выполнена: {}", e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

void PageCommands::dispatch(const IpcMessage& message) {
  const std::string& cmd = message.cmd();
  if (cmd == "exit") {
    // The controller is told before the loop is asked to end. Quit follows whether or not a
    // command could be built or sent, so the window can still close when the controller is gone.
    if (auto command = worker_command_from_message(message.json()))
      (void)t_.commands.send(std::move(*command));
    t_.loop->send(LoopEvent::Quit);
  } else if (cmd == "minimize") {
    t_.loop->send(LoopEvent::Minimize);
  } else if (cmd == "start_drag") {
    t_.loop->send(LoopEvent::DragWindow);
  } else if (cmd == "start_game" || cmd == "start_check" || cmd == "cancel_update" ||
             cmd == "set_update_server") {
    // The whole JSON object is converted, since these commands may carry fields of their own; a
    // message that gives no command is dropped.
    if (auto command = worker_command_from_message(message.json()))
      (void)t_.commands.send(std::move(*command));
  } else if (cmd == "open_url") {
    open_url(message);
  } else if (cmd == "set_language") {
    set_language(message);
  } else if (cmd == "open_settings") {
    open_settings();
  } else if (cmd == "close_settings") {
    t_.gui->evaluate(hide_settings_script());
  } else if (cmd == "save_settings") {
    save_settings(message);
  } else if (cmd == "modal_primary") {
    accept_modal();
  } else if (cmd == "modal_secondary") {
    t_.gui->evaluate(hide_modal_script());
  } else if (cmd == "feed_seen_save") {
    save_seen_feeds(message);
  } else if (cmd == "open_cache_folder") {
    open_cache_folder();
  } else if (cmd == "fetch_feed") {
    // Only the feed's name comes from the page; the address is the program's own.
    if (auto feed = message.string_field("feed"); feed && t_.fetch_feed) t_.fetch_feed(*feed);
  }
}

void PageCommands::open_url(const IpcMessage& message) {
  auto url = message.string_field("url");
  if (!url) return;
  // A refused link and a failed opener take the same path: the error text already contains the
  // link and becomes the body of the modal.
  if (auto opened = shell_open_url(*url, t_.opener); !opened) {
    show_modal(text("launcherOpenLinkFailedTitle"), opened.error(), text("launcherOpenLinkFailedHint"));
  }
}

void PageCommands::set_language(const IpcMessage& message) {
  auto code = message.string_field("code");
  if (!code) return;
  const std::string language = normalize_ui_language(*code);
  // update() hands back the settings from before the change, which language_changed() needs for
  // its comparison.
  auto before = t_.settings->update([&language](LauncherSettings& s) { s.language = language; });
  // A language that cannot be saved is not switched either, and the page keeps showing the old one.
  if (!before) return;
  t_.gui->ui_language = language;
  t_.gui->evaluate(language_switch_script(normalize_language(language)));
  language_changed(before->language, language);
}

void PageCommands::open_settings() {
  const LauncherSettings s = t_.settings->snapshot();
  t_.gui->evaluate(
      show_settings_script(s.max_parallel_downloads, s.cache_in_appdata, normalize_language(s.language)));
}

void PageCommands::save_settings(const IpcMessage& message) {
  auto form = read_settings_form(message);
  if (!form) {
    show_modal(text("settingsTitle"), text("launcherSettingsParallelErrorBody"),
               text("launcherSettingsParallelErrorHint"));
    return;
  }
  // The three form fields change in one update; the other settings keep their values.
  auto before = t_.settings->update([&form](LauncherSettings& s) {
    s.max_parallel_downloads = form->max_parallel_downloads;
    s.cache_in_appdata = form->cache_in_appdata;
    s.language = form->language;
  });
  // ui_language is still the old one here, so the error appears in the language on screen. No
  // hiding patch is sent, so the settings panel stays open with the player's input.
  if (!before) {
    show_modal(text("settingsTitle"), tr(t_.gui->ui_language, "autosaveError", {{"error", before.error()}}),
               text("launcherSettingsSaveFailedHint"));
    return;
  }
  // Refers into `form`, which lives until the end of the method. The confirmation texts are
  // already in the newly chosen language.
  const std::string& code = form->language;
  t_.gui->ui_language = code;
  t_.gui->evaluate(settings_saved_script(tr(code, "launcherSettingsSavedLog"),
                                         tr(code, "launcherSettingsUpdatedStatus"),
                                         normalize_language(code)));
  language_changed(before->language, code);
}

void PageCommands::accept_modal() {
  t_.gui->evaluate(hide_modal_script());
  GuiState& gui = *t_.gui;
  // The primary button serves other modals too; without a pending offer, hiding the modal is all
  // it does.
  if (!gui.update_offer_pending || !gui.pending_update_offer) return;
  // The offer is taken before the apply starts, so a second click finds none and only hides the
  // modal.
  UpdaterVersionInfo offer = std::move(*gui.pending_update_offer);
  // Moving out of an optional leaves it engaged, so it has to be reset explicitly.
  gui.pending_update_offer.reset();
  gui.update_offer_pending = false;
  // The order matters: with no starter set, the flag stays false and self_update_started() remains
  // truthful. exchange() returns the old value, so the first accepted offer sees false and goes
  // on, and a later one sees true and stops here.
  if (!t_.start_self_update || self_update_started_.exchange(true)) return;
  t_.start_self_update(std::move(offer), t_.events, gui.ui_language);
}

void PageCommands::save_seen_feeds(const IpcMessage& message) {
  const nlohmann::json* payload = message.field("payload");
  // A missing `payload` is saved as an empty object. A failure is only logged, because the player
  // did not ask for this save.
  auto saved = save_feed_seen(payload != nullptr ? *payload : nlohmann::json::object(), t_.env);
  if (!saved) logging::warn(logging::kGui, "feed_seen_save: {}", saved.error());
}

void PageCommands::open_cache_folder() {
  if (auto shown = show_cache_folder(t_.gui->ui_language, t_.env, t_.opener); !shown) {
    show_modal(text("launcherOpenCacheFolderTitle"),
               tr(t_.gui->ui_language, "launcherOpenCacheFolderFailed", {{"error", shown.error()}}),
               std::nullopt);
  }
}

// Looks the key up in the language current at the time of the call.
std::string PageCommands::text(std::string_view key) const { return tr(t_.gui->ui_language, key); }

void PageCommands::show_modal(std::string title, std::string message, std::optional<std::string> hint) const {
  send_ui_event(t_.events, UiEvent::ShowModal{std::move(title), std::move(message), std::move(hint)});
}

void PageCommands::language_changed(std::string_view old_language, std::string_view language) const {
  // The game-server panel is fetched in the interface language: a new language fetches it again.
  if (old_language != language && t_.wake_hero_panel) t_.wake_hero_panel();
}

}  // namespace launcher
