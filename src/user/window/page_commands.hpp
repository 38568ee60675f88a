#pragma once
// The dispatcher of the page's commands. The window registers `handle_ipc_message` as the handler
// of the page's script messages; every message is handled on the main thread, one at a time. A
// command acts on the window (loop events, patches evaluated at once), on the settings, links and
// the cache folder, or goes to the controller; failures reach the player as modals on the next
// tick. Malformed messages, unknown commands and fields of the wrong type are ignored.
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/environment.hpp"
#include "platform/shell_open.hpp"
#include "shared/updater_version.hpp"
#include "user/channels/ui_event_channel.hpp"
#include "user/channels/worker_command_channel.hpp"
#include "user/settings/shared_settings.hpp"
#include "user/window/gui_state.hpp"
#include "user/window/ipc_message.hpp"
#include "user/window/loop_proxy.hpp"

namespace launcher {

// Starts the launcher's self-update with the accepted offer, a sender for its failure modal and the
// interface language, as a task that nobody awaits; must return at once.
using StartSelfUpdate =
    std::function<void(UpdaterVersionInfo offer, UiEventSender events, std::string language)>;

// What the dispatcher drives; captured when the window is built.
struct PageCommandTargets {
  GuiState* gui = nullptr;                // main-thread window state; must outlive the dispatcher
  LoopProxy* loop = nullptr;              // the event loop; must outlive the dispatcher
  WorkerCommandSender commands;           // the controller
  UiEventSender events;                   // the window's own channel, for modals
  SharedSettingsPtr settings;             // the player's settings
  StartSelfUpdate start_self_update;      // empty: an accepted offer only hides the modal
  std::function<void()> wake_hero_panel;  // empty when the game-server panel task does not run
  // Fetches a feed the page names ("news", "changelog") and answers through the window channel;
  // empty: the page's feed requests are ignored.
  std::function<void(std::string_view feed)> fetch_feed;
  platform::EnvLookup env = platform::system_environment();  // locates the cache and seen-feed files
  std::filesystem::path opener = platform::kDefaultOpener;   // opens links and folders
};

class PageCommands {
 public:
  // `targets.gui`, `targets.loop` and `targets.settings` must be set.
  explicit PageCommands(PageCommandTargets targets);

  // Handles one message text from the page. Main thread only; never throws.
  void handle_ipc_message(std::string_view text);

  // Whether a self-update was started in this process (at most one is).
  bool self_update_started() const { return self_update_started_.load(); }

 private:
  void dispatch(const IpcMessage& message);
  void open_url(const IpcMessage& message);
  void set_language(const IpcMessage& message);
  void open_settings();
  void save_settings(const IpcMessage& message);
  void accept_modal();
  void save_seen_feeds(const IpcMessage& message);
  void open_cache_folder();

  std::string text(std::string_view key) const;
  void show_modal(std::string title, std::string message, std::optional<std::string> hint) const;
  void language_changed(std::string_view old_language, std::string_view language) const;

  PageCommandTargets t_;
  // Set by the first accepted offer and never cleared: a second apply in the same process would
  // race the first one for the staging file and the executable.
  std::atomic<bool> self_update_started_{false};
};

}  // namespace launcher
