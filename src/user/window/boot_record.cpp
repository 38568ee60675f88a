/*
 * Collects the page's startup state into one JSON object and wraps it in the call that the page
 * runs. Bundle fields, pictures, feeds, mirrors, settings and seen markers are first gathered into
 * locals, then copied or moved into the object under fixed keys. The script text is made from the
 * finished object, and both are returned together. One overload takes any feed fetcher; the other
 * binds a thread pool to one and delegates.
 */
#include "user/window/boot_record.hpp"

#include "shared/json_value.hpp"
#include "shared/unicode_trim.hpp"
#include "user/config/update_server_list.hpp"
#include "user/i18n/language_table.hpp"
#include "user/i18n/translation.hpp"
#include "user/settings/feed_seen.hpp"
#include "user/window/builtin_pictures.hpp"
#include "user/window/data_url.hpp"

namespace launcher {
namespace {

// The preview picture's data URL when it is given and usable, else the built-in picture's.
nlohmann::json picture(const std::optional<std::filesystem::path>& preview, std::string_view builtin,
                       std::string_view builtin_mime) {
  // Each step runs only if the one before left `url` empty, so a preview file with an unknown
  // extension falls back to the built-in picture. JSON null is left for a built-in that data_url
  // refuses as empty or too large.
  std::optional<std::string> url;
  if (preview) url = image_file_data_url(*preview);
  if (!url) url = data_url(builtin, builtin_mime);
  if (!url) return nullptr;
  return std::move(*url);
}

}  // namespace

BootRecord build_boot_record(const BootSources& sources, const SharedSettings& settings, const FeedFetcher& feeds) {
  const LauncherBundle& bundle = sources.bundle;

  std::string account(trim_unicode(bundle.links.account));
  if (account.empty()) account = std::string(trim_unicode(bundle.site_url));
  const std::string lang_code(normalize_language(sources.ui_language));
  nlohmann::json background = picture(sources.preview_background, default_background_jpeg(), "image/jpeg");
  nlohmann::json logo = picture(sources.preview_logo, default_logo_png(), "image/png");
  // An empty FeedFetcher is allowed and gives default FeedDocuments, so a record can be built
  // without fetching.
  FeedDocuments feed = feeds ? feeds(bundle) : FeedDocuments{};
  const std::string background_image_url(trim_unicode(bundle.background_image_url));

  nlohmann::json mirrors = nlohmann::json::array();
  for (const UpdateMirrorEntry& entry : mirror_list(bundle)) {
    mirrors.push_back({{"name", entry.name}, {"url", entry.url}});
  }
  // Counted here because `mirrors` is moved into the record below. One mirror leaves no choice, so
  // the picker needs at least two.
  const bool show_picker = mirrors.size() >= 2;
  // The lambda returns a copy of the string, so nothing refers into the settings after the read
  // ends.
  const std::string preferred = settings.read([](const LauncherSettings& s) { return s.preferred_update_server_url; });
  const FeedSeen seen = load_feed_seen(sources.environment);

  nlohmann::json data = nlohmann::json::object();
  data["projectTitle"] = bundle.project_name;
  data["versionText"] = sources.version_text;
  data["serverPanel"] = sources.server_panel;
  data["langCode"] = lang_code;
  data["langCatalog"] = load_language_table().catalog();
  data["newsFeedUrl"] = feed.news_url;
  data["newsFeedData"] = std::move(feed.news_data);
  data["changelogFeedUrl"] = feed.changelog_url;
  data["changelogFeedData"] = std::move(feed.changelog_data);
  data["backgroundImageUrl"] = background_image_url;
  data["backgroundDataUrl"] = std::move(background);
  data["logoDataUrl"] = std::move(logo);
  data["updateMirrors"] = std::move(mirrors);
  data["showMirrorPicker"] = show_picker;
  data["mirrorPreferredUrl"] = preferred;
  data["mirrorActiveUrl"] = "";
  data["feedSeen"] = {{"news", seen.news}, {"changelog", seen.changelog}};
  // Only the account link was trimmed and given a fallback; the other links go out exactly as the
  // bundle holds them.
  data["urls"] = {{"account", account},
                  {"register", bundle.links.register_},
                  {"forum", bundle.links.forum},
                  {"support", bundle.links.support},
                  {"donate", bundle.links.donate},
                  {"telegram", bundle.links.telegram},
                  {"discord", bundle.links.discord}};

  BootRecord record;
  // The script must be made before the next line moves `data` away.
  record.script = boot_script(data);
  record.data = std::move(data);
  return record;
}

// The lambda holds `blocking` by reference, which is enough because the fetcher is called and
// dropped within this call.
BootRecord build_boot_record(const BootSources& sources, const SharedSettings& settings, asio::thread_pool& blocking) {
  return build_boot_record(sources, settings,
                           [&blocking](const LauncherBundle& bundle) { return fetch_feeds(bundle, blocking); });
}

std::string boot_script(const nlohmann::json& data) {
  auto text = dump_json(data);
  // The writer replaces bad UTF-8 and fails on nothing else; an empty record keeps the page booting.
  return "window.LauncherUI.boot(" + (text.ok() ? *text : std::string("{}")) + ");";
}

}  // namespace launcher
