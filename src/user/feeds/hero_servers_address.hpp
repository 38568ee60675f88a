#pragma once
// Where the game-server panel's document is fetched, and whether the panel exists at all.
#include <optional>
#include <string>
#include <string_view>

#include "user/config/launcher_bundle.hpp"

namespace launcher {

// True when the bundle's `home_hero_servers_url` or `site_url` is non-empty after trimming: the panel
// task runs and the page shows the panel.
bool server_panel_enabled(const LauncherBundle& bundle);

// The panel's address for a two-letter language code. With A the bundle's `home_hero_servers_url`
// and B its `site_url`, each trimmed and without trailing "/": when A is B + "/api/home-hero-servers"
// or A is empty, the site's own service in that language, B + "/" + lang + "/api/home-hero-servers";
// any other A unchanged, in every language. Nothing when both are empty.
std::optional<std::string> hero_servers_address(const LauncherBundle& bundle, std::string_view lang);

}  // namespace launcher
