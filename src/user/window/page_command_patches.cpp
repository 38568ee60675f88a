/*
 * Describes each page change as a small JSON patch and lets patch_script turn it into a script.
 * The two fixed patches are built on first use and kept; the others are built per call from their
 * arguments.
 */
#include "user/window/page_command_patches.hpp"

#include "user/window/ui_patch.hpp"

namespace launcher {

const std::string& hide_modal_script() {
  static const std::string script = patch_script({{"modal", {{"visible", false}}}});
  return script;
}

const std::string& hide_settings_script() {
  static const std::string script = patch_script({{"settings", {{"visible", false}}}});
  return script;
}

std::string show_settings_script(uint64_t max_downloads, bool cache_enabled, std::string_view lang_code) {
  return patch_script({{"settings",
                             {{"visible", true},
                              {"maxDownloads", max_downloads},
                              {"cacheEnabled", cache_enabled},
                              {"langCode", lang_code}}}});
}

// Both keys carry the same code, so the text language and the header's choice change in one
// evaluation.
std::string language_switch_script(std::string_view code) {
  return patch_script({{"setLang", code}, {"syncHeaderLang", code}});
}

// One patch closes the panel and updates the texts together, so the page needs no second script.
std::string settings_saved_script(std::string_view log_text, std::string_view status_text,
                                  std::string_view code) {
  return patch_script({{"settings", {{"visible", false}}},
                            {"logText", log_text},
                            {"statusText", status_text},
                            {"setLang", code}});
}

}  // namespace launcher
