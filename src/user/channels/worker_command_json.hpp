#pragma once
// The page's commands that go to the controller, read from the page's JSON message: "start_game",
// "start_check" (full_scan, true unless given as a boolean), "set_update_server" (url, "" unless
// given as a string; rerun_check, false unless given as a boolean), "cancel_update" and "exit".
// A field of the wrong JSON type counts as absent.
#include <nlohmann/json.hpp>
#include <optional>

#include "user/channels/worker_command.hpp"

namespace launcher {

// The controller's command for a message object; nothing for any other `cmd`, a missing or
// non-string `cmd`, or a value that is not an object.
std::optional<WorkerCommand> worker_command_from_message(const nlohmann::json& message);

}  // namespace launcher
