#pragma once
// The page's settings form as posted with `save_settings`.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "user/window/ipc_message.hpp"

namespace launcher {

struct SettingsForm {
  uint64_t max_parallel_downloads = 0;
  bool cache_in_appdata = true;
  std::string language;  // a language code (normalize_ui_language)

  bool operator==(const SettingsForm&) const = default;
};

// The parallel-download count when the value is a JSON integer from 1 to 20 as written (no point,
// no exponent, no sign); nothing for any other value or a missing one.
std::optional<uint64_t> parallel_downloads_value(const nlohmann::json* value);

// The form of a `save_settings` message; nothing when its parallel-download count is refused.
// `cache_in_appdata` is true unless given as a boolean; `language` is "en" unless given as a string,
// and is then brought to a code.
std::optional<SettingsForm> read_settings_form(const IpcMessage& message);

}  // namespace launcher
