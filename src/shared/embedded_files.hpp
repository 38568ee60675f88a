#pragma once
// Files embedded in the executable at build time.
#include <string_view>

namespace launcher::embedded {

extern const std::string_view default_config_text;   // src/user/config/default_config.toml
extern const std::string_view language_table_json;   // frontend/shared/lang.json
extern const std::string_view frontend_page_html;    // frontend/user/user-index.html (the built-in page)
extern const std::string_view ca_bundle_pem;         // public root certificates (PEM)
extern const std::string_view builtin_bundle_toml;   // the launcher bundle chosen at build time

}  // namespace launcher::embedded
