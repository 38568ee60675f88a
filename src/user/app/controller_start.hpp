#pragma once
// What the start-up sequence builds for the controller from its first stage: the allowed manual
// addresses and the update-server list of the bundle, and a copy of the merged configuration.
#include "user/control/controller.hpp"
#include "user/app/startup.hpp"

namespace launcher {

ControllerInputs make_controller_inputs(const StartupState& state, SharedSettingsPtr settings, UiEventSender window,
                                        WorkerCommandReceiver commands);

}  // namespace launcher
