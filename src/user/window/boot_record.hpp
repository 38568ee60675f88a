#pragma once
// The boot record: everything the page needs for its first screen, in one JSON object handed to
// window.LauncherUI.boot once the page has loaded (and again after each preview reload). It is built
// once, on the main thread, before the window exists; building it fetches the two feeds.
#include <asio/thread_pool.hpp>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/environment.hpp"
#include "user/config/launcher_bundle.hpp"
#include "user/feeds/feed_fetch.hpp"
#include "user/settings/shared_settings.hpp"

namespace launcher {

struct BootSources {
  LauncherBundle bundle;                                    // in preview mode the preview file's
  std::string ui_language;                                  // the language copied from the settings for the window
  std::string version_text;                                 // "v" + the bundle's updater_version
  bool server_panel = false;                                // the panel task runs (server_panel_enabled)
  std::optional<std::filesystem::path> preview_background;  // preview mode only, when not blank
  std::optional<std::filesystem::path> preview_logo;
  platform::EnvLookup environment = platform::system_environment();  // locates "feed_seen.json"
};

// Fetches the two feeds of a bundle (fetch_feeds with the runtime's pool in the program).
using FeedFetcher = std::function<FeedDocuments(const LauncherBundle&)>;

struct BootRecord {
  nlohmann::json data;  // the 18 keys
  std::string script;   // "window.LauncherUI.boot(" + compact JSON + ");"
};

// Builds the record, in this order: the account link (the bundle's `links.account` trimmed, else
// its `site_url` trimmed), the language code, the background and the logo (the preview picture when
// given and usable, else the built-in one), the two feeds, the background address, the update-server
// list, the preferred server (read under the settings' lock) and the seen markers ("feed_seen.json";
// empty maps when it is missing or broken). Nothing here fails: every missing input takes its
// fallback.
BootRecord build_boot_record(const BootSources& sources, const SharedSettings& settings, const FeedFetcher& feeds);

// The same, fetching the feeds with clients on `blocking`.
BootRecord build_boot_record(const BootSources& sources, const SharedSettings& settings, asio::thread_pool& blocking);

// "window.LauncherUI.boot(" + the record as compact JSON (keys in byte order at every level,
// non-ASCII written as UTF-8) + ");".
std::string boot_script(const nlohmann::json& data);

}  // namespace launcher
