#include "user/window/page_command_patches.hpp"

#include "shared/json_value.hpp"

namespace launcher {

std::string page_patch_script(const nlohmann::json& patch) {
  // dump_json writes broken UTF-8 as U+FFFD and never throws, so a script always comes out.
  auto json = dump_json(patch);
  return "window.LauncherUI.applyPatch(" + (json ? *json : std::string("{}")) + ");";
}

const std::string& hide_modal_script() {
  static const std::string script = page_patch_script({{"modal", {{"visible", false}}}});
  return script;
}

const std::string& hide_settings_script() {
  static const std::string script = page_patch_script({{"settings", {{"visible", false}}}});
  return script;
}

std::string show_settings_script(uint64_t max_downloads, bool cache_enabled, std::string_view lang_code) {
  return page_patch_script({{"settings",
                             {{"visible", true},
                              {"maxDownloads", max_downloads},
                              {"cacheEnabled", cache_enabled},
                              {"langCode", lang_code}}}});
}

std::string language_switch_script(std::string_view code) {
  return page_patch_script({{"setLang", code}, {"syncHeaderLang", code}});
}

std::string settings_saved_script(std::string_view log_text, std::string_view status_text,
                                  std::string_view code) {
  return page_patch_script({{"settings", {{"visible", false}}},
                            {"logText", log_text},
                            {"statusText", status_text},
                            {"setLang", code}});
}

}  // namespace launcher
