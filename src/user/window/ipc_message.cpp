/*
 * Checks a page message once in parse(), so that an existing IpcMessage holds an object with a
 * string `cmd`; the typed getters build on field().
 */
#include "user/window/ipc_message.hpp"

#include "shared/json_value.hpp"

namespace launcher {

std::optional<IpcMessage> IpcMessage::parse(std::string_view text) {
  if (text.size() > kMaxIpcMessageBytes) return std::nullopt;
  auto parsed = parse_json_value(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) return std::nullopt;
  // Copied before the document is moved away, since `cmd` points into it.
  std::string name = cmd->get<std::string>();
  return IpcMessage(std::move(*parsed), std::move(name));
}

// The pointer refers into this message and lives no longer than it. A field holding JSON null is
// found, not missing.
const nlohmann::json* IpcMessage::field(std::string_view name) const {
  auto it = json_.find(name);
  return it == json_.end() ? nullptr : &*it;
}

std::optional<std::string> IpcMessage::string_field(std::string_view name) const {
  const nlohmann::json* value = field(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> IpcMessage::bool_field(std::string_view name) const {
  const nlohmann::json* value = field(name);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

}  // namespace launcher
