/*
 * Turns a self-update offer into the one location its executable is fetched from. The offer's
 * source is classified first, and that decides how far its `url` is believed: a local source's
 * text passes through as it is, while a remote one must clear the checks on the base before its
 * `url` is looked at.
 */
#include "user/self_update/self_update_location.hpp"

#include "shared/unicode_trim.hpp"
#include "shared/url_parts.hpp"
#include "user/patcher/path_text.hpp"
#include "user/patcher/server_urls.hpp"
#include "user/patcher/source_paths.hpp"
#include "user/patcher/update_source.hpp"

namespace launcher {
namespace {

bool is_web_url(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

// A text that names a file on this computer: a file URL, or an absolute path of either style.
bool names_local_file(std::string_view text) {
  return text.starts_with("file://") || is_absolute_path(text, PathStyle::Windows) || starts_with_drive(text);
}

}  // namespace

Result<std::string> launcher_update_location(const UpdaterVersionInfo& offer, std::string_view default_launcher) {
  // A `url` of blanks alone is empty after the trim and so selects `default_launcher`.
  const std::string_view url = trim_unicode(offer.url);
  auto source = parse_update_source(offer.source_base_url);
  if (!source) return std::move(source).take_error();

  if (source->is_local()) {
    if (url.empty()) return join_within_source(source->local().folder, default_launcher);
    return std::string(url);
  }

  const std::string& base = source->remote().base;
  if (!base.starts_with("https://")) {
    return make_error("Источник обновления лаунчера должен быть адресом https: " + base);
  }
  // The parts serve only as a check; a malformed base is refused even when an absolute `url` would
  // make the base unnecessary.
  auto parts = parse_url_parts(base);
  if (!parts) return make_error("Некорректный адрес источника обновления лаунчера: " + parts.error());
  if (is_web_url(url)) return std::string(url);
  if (names_local_file(url)) {
    return make_error("Обновление с удалённого источника не может указывать на локальный файл: " + std::string(url));
  }
  return join_url(base, url.empty() ? default_launcher : url);
}

}  // namespace launcher
