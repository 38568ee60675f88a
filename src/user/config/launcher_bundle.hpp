#pragma once
// The launcher's branding and endpoint record, and the preview file of the page designers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/record_reader.hpp"
#include "shared/result.hpp"

namespace launcher {

struct LauncherLinks {
  std::string account;
  std::string register_;  // key "register"
  std::string forum;
  std::string support;
  std::string donate;
  std::string telegram;
  std::string discord;

  bool operator==(const LauncherLinks&) const = default;
};

struct UpdateMirrorEntry {
  std::string name;
  std::string url;

  bool operator==(const UpdateMirrorEntry&) const = default;
};

inline constexpr std::string_view DEFAULT_PROJECT_NAME = "Arkhaven Project";
inline constexpr std::string_view DEFAULT_SITE_URL = "https://korvex.example/";

struct LauncherBundle {
  std::string updater_version = "1.0.0";
  std::string project_name = std::string(DEFAULT_PROJECT_NAME);
  std::string site_url = std::string(DEFAULT_SITE_URL);
  std::string home_hero_servers_url;
  std::string update_server_url;
  std::vector<std::string> mirrors;
  std::vector<UpdateMirrorEntry> update_mirrors;
  std::string manifest_public_key;
  std::string news_feed_url;
  std::string changelog_feed_url;
  std::string background_image_url;
  uint32_t window_width = 1100;
  uint32_t window_height = 900;
  LauncherLinks links;

  bool operator==(const LauncherBundle&) const = default;
};

struct LauncherPreviewFile {
  LauncherBundle bundle;
  std::string background_image_path;
  std::string launcher_logo_path;

  bool operator==(const LauncherPreviewFile&) const = default;
};

// The built-in bundle text chosen at build time (a reference, so it is usable during static
// initialisation).
extern const std::string_view& BUILTIN_BUNDLE_TEXT;

// Reads one whole TOML document as a LauncherBundle; the TOML reader's error on failure.
Result<LauncherBundle> parse_launcher_bundle(std::string_view text);

// Reads one whole TOML document as a LauncherPreviewFile: the two image paths at the top level,
// every other top-level key read as the bundle.
Result<LauncherPreviewFile> parse_preview_file(std::string_view text);

}  // namespace launcher

namespace launcher::record {

template <>
struct Traits<LauncherLinks> {
  static constexpr std::string_view name = "struct LauncherLinks";
  static constexpr std::string_view length = "struct LauncherLinks";
  static constexpr auto fields = std::make_tuple(
      defaulted("account", &LauncherLinks::account), defaulted("register", &LauncherLinks::register_),
      defaulted("forum", &LauncherLinks::forum), defaulted("support", &LauncherLinks::support),
      defaulted("donate", &LauncherLinks::donate), defaulted("telegram", &LauncherLinks::telegram),
      defaulted("discord", &LauncherLinks::discord));
};

template <>
struct Traits<UpdateMirrorEntry> {
  static constexpr std::string_view name = "struct UpdateMirrorEntry";
  static constexpr std::string_view length = "struct UpdateMirrorEntry";
  static constexpr auto fields =
      std::make_tuple(defaulted("name", &UpdateMirrorEntry::name), defaulted("url", &UpdateMirrorEntry::url));
};

template <>
struct Traits<LauncherBundle> {
  using B = LauncherBundle;
  static constexpr std::string_view name = "struct LauncherBundle";
  static constexpr std::string_view length = "struct LauncherBundle";
  static constexpr auto fields = std::make_tuple(
      defaulted("updater_version", &B::updater_version), defaulted("project_name", &B::project_name),
      defaulted("site_url", &B::site_url), defaulted("home_hero_servers_url", &B::home_hero_servers_url),
      defaulted("update_server_url", &B::update_server_url), defaulted("mirrors", &B::mirrors),
      defaulted("update_mirrors", &B::update_mirrors), defaulted("manifest_public_key", &B::manifest_public_key),
      defaulted("news_feed_url", &B::news_feed_url), defaulted("changelog_feed_url", &B::changelog_feed_url),
      defaulted("background_image_url", &B::background_image_url), defaulted("window_width", &B::window_width),
      defaulted("window_height", &B::window_height), defaulted("links", &B::links));
};

}  // namespace launcher::record
