/*
 * Chooses a controller command by the message's "cmd" string and fills its fields from the other
 * members, using a default where a member is missing or has the wrong type.
 */
#include "user/channels/worker_command_json.hpp"

#include <string>

namespace launcher {
namespace {

bool bool_field(const nlohmann::json& message, const char* name, bool absent) {
  auto it = message.find(name);
  return it != message.end() && it->is_boolean() ? it->get<bool>() : absent;
}

std::string string_field(const nlohmann::json& message, const char* name) {
  auto it = message.find(name);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<WorkerCommand> worker_command_from_message(const nlohmann::json& message) {
  if (!message.is_object()) return std::nullopt;
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return std::nullopt;
  // Refers to the string inside `message` without copying it. get_ref throws on another type, so
  // the is_string check above has to come first.
  const auto& name = cmd->get_ref<const std::string&>();
  if (name == "start_game") return WorkerCommand{WorkerCommand::StartGame{}};
  // The default here is the opposite of the one in StartCheck: {"cmd":"start_check"} alone asks
  // for full_scan = true.
  if (name == "start_check") return WorkerCommand{WorkerCommand::StartCheck{bool_field(message, "full_scan", true)}};
  if (name == "set_update_server") {
    return WorkerCommand{
        WorkerCommand::SetUpdateServer{string_field(message, "url"), bool_field(message, "rerun_check", false)}};
  }
  if (name == "cancel_update") return WorkerCommand{WorkerCommand::Cancel{}};
  if (name == "exit") return WorkerCommand{WorkerCommand::Exit{}};
  return std::nullopt;
}

}  // namespace launcher
