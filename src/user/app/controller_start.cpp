/*
 * Gathers the controller's inputs from the first stage's state. That state is only read, so the
 * window can still be given the same bundle afterwards, while the settings pointer and the channel
 * ends are moved in. The mirror list is built once and shared as const.
 */
#include "user/app/controller_start.hpp"

#include <utility>

#include "user/config/update_server_list.hpp"

namespace launcher {

ControllerInputs make_controller_inputs(const StartupState& state, SharedSettingsPtr settings, UiEventSender window,
                                        WorkerCommandReceiver commands) {
  return ControllerInputs{
      .config = state.config,
      .current_version = state.bundle.updater_version,
      .allowed_update_urls = allowed_update_urls(state.bundle),
      .settings = std::move(settings),
      .window = std::move(window),
      .commands = std::move(commands),
      .update_servers = std::make_shared<const std::vector<UpdateMirrorEntry>>(mirror_list(state.bundle)),
      .preview = state.preview,
  };
}

}  // namespace launcher
