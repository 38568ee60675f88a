#pragma once
// Where the news and the change log are published, as the bundle names them.
#include <string>

#include "user/config/launcher_bundle.hpp"

namespace launcher {

struct FeedAddresses {
  std::string news;       // "" when there is none
  std::string changelog;  // "" when there is none
};

// Each feed's own address when the bundle gives one (trimmed, otherwise unchanged: a trailing "/"
// stays), else "{update base}/updater/news.json" and "{update base}/updater/changelog.json", where
// the update base is the bundle's `update_server_url` trimmed and without trailing "/"; "" when the
// base is empty too.
FeedAddresses feed_addresses(const LauncherBundle& bundle);

}  // namespace launcher
