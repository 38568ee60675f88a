#include "user/window/settings_form.hpp"

#include "user/settings/launcher_settings.hpp"
#include "user/window/ui_language.hpp"

namespace launcher {

std::optional<uint64_t> parallel_downloads_value(const nlohmann::json* value) {
  // The strict reader gives non-negative integers as unsigned, negative ones as signed and every
  // number written with a point or an exponent (4.0 too) as floating point.
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  const auto count = value->get<uint64_t>();
  if (count < 1 || count > MAX_PARALLEL_DOWNLOADS_LIMIT) return std::nullopt;
  return count;
}

std::optional<SettingsForm> read_settings_form(const IpcMessage& message) {
  auto count = parallel_downloads_value(message.field("max_parallel_downloads"));
  if (!count) return std::nullopt;
  SettingsForm form;
  form.max_parallel_downloads = *count;
  form.cache_in_appdata = message.bool_field("cache_in_appdata").value_or(true);
  form.language = normalize_ui_language(message.string_field("language").value_or("en"));
  return form;
}

}  // namespace launcher
