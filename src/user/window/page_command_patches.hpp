#pragma once
// The page patches that the page's commands evaluate at once, as scripts for the page.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace launcher {

// {"modal": {"visible": false}}
const std::string& hide_modal_script();

// {"settings": {"visible": false}}
const std::string& hide_settings_script();

// {"settings": {"visible": true, "maxDownloads", "cacheEnabled", "langCode"}}
std::string show_settings_script(uint64_t max_downloads, bool cache_enabled, std::string_view lang_code);

// {"setLang": code, "syncHeaderLang": code}
std::string language_switch_script(std::string_view code);

// {"settings": {"visible": false}, "logText", "statusText", "setLang": code}
std::string settings_saved_script(std::string_view log_text, std::string_view status_text,
                                  std::string_view code);

}  // namespace launcher
