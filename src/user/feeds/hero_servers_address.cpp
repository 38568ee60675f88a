/*
 * Chooses between a separately configured panel address and the site's own service, which needs
 * the language in its path.
 */
#include "user/feeds/hero_servers_address.hpp"

#include "shared/unicode_trim.hpp"
#include "user/config/update_server_list.hpp"

namespace launcher {

namespace {
constexpr std::string_view kServicePath = "/api/home-hero-servers";
}

bool server_panel_enabled(const LauncherBundle& bundle) {
  return !is_blank(bundle.home_hero_servers_url) || !is_blank(bundle.site_url);
}

std::optional<std::string> hero_servers_address(const LauncherBundle& bundle, std::string_view lang) {
  const std::string configured = trim_trailing_slashes(bundle.home_hero_servers_url);
  const std::string site = trim_trailing_slashes(bundle.site_url);
  auto site_service = [&] { return site + "/" + std::string(lang) + std::string(kServicePath); };
  if (!configured.empty()) {
    // The site's service configured without a language gets one inserted: for site S and "ru",
    // "S/api/home-hero-servers" becomes "S/ru/api/home-hero-servers". The comparison is exact, so
    // a difference in letter case keeps the configured address.
    if (!site.empty() && configured == site + std::string(kServicePath)) return site_service();
    return configured;
  }
  if (!site.empty()) return site_service();
  return std::nullopt;
}

}  // namespace launcher
