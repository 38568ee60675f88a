#pragma once
// The launcher window: builds the boot record, the page, the window and its web view on the main
// thread, then runs the event loop until the player closes the launcher. It never returns after
// the window came up: the process ends with exit code 0 when the loop ends, without waiting for the
// background tasks (the controller is told to end; a running transfer is simply cut).
#include <functional>
#include <optional>
#include <string>

#include "shared/result.hpp"
#include "user/channels/ui_event_channel.hpp"
#include "user/channels/worker_command_channel.hpp"
#include "user/config/launcher_bundle.hpp"
#include "user/runtime/runtime.hpp"
#include "user/settings/shared_settings.hpp"

namespace launcher {

struct GuiInputs {
  UiEventReceiver events;      // the window channel's one receiver
  UiEventSender event_sender;  // for the dispatcher's modals
  WorkerCommandSender commands;
  Runtime* runtime = nullptr;
  SharedSettingsPtr settings;
  LauncherBundle bundle;  // in preview mode the preview file's
  std::optional<std::string> preview_background_path;
  std::optional<std::string> preview_logo_path;
  bool preview = false;
  bool server_panel = false;
  std::string version_text;          // "v" + updater_version
  std::function<void()> wake_panel;  // wakes the game-server-panel task; empty when it does not run
};

// The GTK toolkit must have been initialised (init_gui_toolkit). Returns only when the window or
// its web view cannot be built.
Status run_gui(GuiInputs inputs);

}  // namespace launcher
