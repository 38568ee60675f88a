/*
 * Picks each feed's address: its own text when that is not blank, otherwise a fixed file name
 * under the update server's base.
 */
#include "user/feeds/feed_addresses.hpp"

#include <string_view>

#include "shared/unicode_trim.hpp"
#include "user/config/update_server_list.hpp"

namespace launcher {
namespace {

std::string feed_address(std::string_view own, const std::string& update_base, std::string_view file) {
  std::string_view trimmed = trim_unicode(own);
  if (!trimmed.empty()) return std::string(trimmed);
  if (update_base.empty()) return {};
  return update_base + "/updater/" + std::string(file);
}

}  // namespace

FeedAddresses feed_addresses(const LauncherBundle& bundle) {
  // Trailing slashes go first, so a base ending in "/" still yields "/updater/news.json" with a
  // single slash before "updater".
  const std::string base = trim_trailing_slashes(bundle.update_server_url);
  return FeedAddresses{feed_address(bundle.news_feed_url, base, "news.json"),
                       feed_address(bundle.changelog_feed_url, base, "changelog.json")};
}

}  // namespace launcher
