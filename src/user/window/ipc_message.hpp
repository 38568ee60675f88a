#pragma once
// One message that the page posts through the browser's message bridge: a JSON object whose string
// `cmd` names the command, and further fields by command. A field of the wrong JSON type counts as
// absent, so each command falls back to its default.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

// Longer messages are dropped unread: no command of the page comes near this size, and a page
// that posts more is broken or hostile.
inline constexpr size_t kMaxIpcMessageBytes = 1024 * 1024;

class IpcMessage {
 public:
  // The message of a text; nothing when it is longer than kMaxIpcMessageBytes, is not one strict
  // JSON document, is not an object, or has no string `cmd`.
  static std::optional<IpcMessage> parse(std::string_view text);

  const std::string& cmd() const { return cmd_; }
  // The whole object, as the page sent it.
  const nlohmann::json& json() const { return json_; }

  // The field's value of any type; nothing when it is missing.
  const nlohmann::json* field(std::string_view name) const;
  // The field when it is a string / a boolean; nothing when it is missing or of another type.
  std::optional<std::string> string_field(std::string_view name) const;
  std::optional<bool> bool_field(std::string_view name) const;

 private:
  IpcMessage(nlohmann::json json, std::string cmd) : json_(std::move(json)), cmd_(std::move(cmd)) {}

  nlohmann::json json_;
  std::string cmd_;
};

}  // namespace launcher
