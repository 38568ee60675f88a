/*
 * Sorts the text that names an update source into a remote base or a local folder, and guards the
 * text of the source in use with a mutex. Parsing goes by the text alone: a folder that does not
 * exist is still accepted.
 */
#include "user/patcher/update_source.hpp"

#include "shared/unicode_trim.hpp"
#include "user/patcher/file_url.hpp"

namespace launcher {

// The result is a view into the caller's text and must not outlive it; "///" gives an empty view.
std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

Result<UpdateSource> parse_update_source(std::string_view text, PathStyle style) {
  std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return make_error("источник обновлений не указан");
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) {
    return UpdateSource{UpdateSource::Remote{std::string(strip_trailing_slashes(trimmed))}};
  }
  if (trimmed.starts_with("file://")) {
    auto url = parse_file_url(trimmed);
    if (!url) return make_error("Некорректный file URL источника обновлений: " + url.error());
    auto path = file_url_to_path(*url, style);
    if (!path) return make_error("Не удалось преобразовать file URL в локальный путь");
    return UpdateSource{UpdateSource::Local{std::move(*path)}};
  }
  // A trailing '/' stays, since stripping it would turn the root folder "/" into an empty path.
  return UpdateSource{UpdateSource::Local{std::string(trimmed)}};
}

void set_active_update_url(ActiveUpdateUrl& shared, std::string_view text) {
  // Built before the lock is taken, so readers do not wait for the trimming and allocation.
  std::string value(strip_trailing_slashes(trim_unicode(text)));
  std::lock_guard lock(shared.mutex_);
  shared.value_ = std::move(value);
}

std::string get_active_update_url(const ActiveUpdateUrl& shared) {
  std::lock_guard lock(shared.mutex_);
  return shared.value_;
}

}  // namespace launcher
