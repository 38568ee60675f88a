/*
 * Vets the download addresses a manifest carries, and works out which file a local source holds
 * for an entry. Validation branches on the kind of source: a remote release's addresses need only
 * parse as http or https, while each entry of a local release goes through the same path building
 * that names its source file. The first bad location ends the check with its error, so one such
 * entry refuses the whole manifest.
 */
#include "user/patcher/manifest_locations.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "shared/os_error.hpp"
#include "shared/unicode_trim.hpp"
#include "shared/url_parts.hpp"
#include "user/patcher/server_urls.hpp"
#include "user/patcher/source_paths.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;

bool starts_with_url_scheme(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://") || text.starts_with("file://");
}

// The path's components without empty ones (a trailing separator gives one).
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// Compares whole components, not characters: for the folder /srv/upd, /srv/upd/a.pak passes, while
// /srv/upd2/a.pak and the folder itself are refused. Both paths are made absolute first, so a
// relative folder can be compared with an absolute file.
bool lies_strictly_below(std::string_view folder, std::string_view file) {
  std::error_code ec;
  fs::path base = fs::absolute(fs::path(folder), ec);
  if (ec) return false;
  fs::path target = fs::absolute(fs::path(file), ec);
  if (ec) return false;
  // Looked for in the path as given, because lexically_normal() below folds ".." away and
  // /srv/upd/x/../a.pak would then pass.
  for (const auto& part : fs::path(file)) {
    if (part == "..") return false;
  }
  auto base_parts = components(base.lexically_normal());
  auto target_parts = components(target.lexically_normal());
  // Also keeps the loop below within target_parts.
  if (target_parts.size() <= base_parts.size()) return false;
  for (size_t i = 0; i < base_parts.size(); ++i) {
    if (base_parts[i] != target_parts[i]) return false;
  }
  return true;
}

std::string remote_only_error(std::string_view what, std::string_view path) {
  return fmt::format(
      "Недопустимый адрес {} файла '{}' в манифесте: для загрузки допускаются только ссылки http и https", what, path);
}

}  // namespace

bool is_http_location(std::string_view text) {
  auto parts = parse_url_parts(text);
  return parts && (parts->scheme == "http" || parts->scheme == "https") && !parts->host.empty();
}

Status validate_manifest_locations(const Manifest& manifest, const UpdateSource& source) {
  const bool remote = source.is_remote();
  if (remote) {
    // Tested for a remote release only: a local one may give a folder path or a file URL here.
    // Blank counts as not given.
    std::string_view base = trim_unicode(manifest.base_url);
    if (!base.empty() && !is_http_location(base)) {
      return make_error("Недопустимый base_url в манифесте: для загрузки допускаются только ссылки http и https");
    }
  }
  for (const auto& entry : manifest.files) {
    // Done for both kinds of source. The error numbers chunks from 0, so "чанка 2" is the third
    // one.
    for (size_t i = 0; i < entry.cas_chunks.size(); ++i) {
      std::string_view url = trim_unicode(entry.cas_chunks[i].url);
      if (!url.empty() && !is_http_location(url))
        return make_error(remote_only_error(fmt::format("чанка {}", i), entry.path));
    }
    if (remote) {
      if (entry.url_override) {
        std::string_view url = trim_unicode(*entry.url_override);
        if (!url.empty() && !is_http_location(url)) return make_error(remote_only_error("url_override", entry.path));
      }
    } else {
      // Only success matters here; the resolved path itself is dropped.
      auto path = local_entry_source_path(source.local().folder, manifest.base_url, entry);
      if (!path) return std::move(path).take_error();
    }
  }
  return {};
}

Result<std::string> resolve_manifest_reference(std::string_view folder, std::string_view reference) {
  auto path = resolve_update_file(folder, reference, kNativePathStyle);
  if (!path) return path;
  // Checked after resolving, since only the resulting path shows where a file URL or an absolute
  // reference leads.
  if (!lies_strictly_below(folder, *path)) {
    return make_error(fmt::format("Ссылка '{}' из манифеста указывает за пределы локальной папки обновлений",
                                  trim_unicode(reference)));
  }
  return path;
}

Result<std::string> local_entry_source_path(std::string_view folder, std::string_view manifest_base_url,
                                            const FileEntry& entry) {
  if (entry.url_override && !is_blank(*entry.url_override)) {
    return resolve_manifest_reference(folder, trim_unicode(*entry.url_override));
  }
  if (!is_blank(manifest_base_url)) {
    std::string_view base = trim_unicode(manifest_base_url);
    std::string rel = starts_with_url_scheme(base) ? encode_manifest_path(entry.path) : entry.path;
    return resolve_manifest_reference(folder, join_url(manifest_base_url, rel));
  }
  std::string rel = "game/" + entry.path;
  // The entry "data\a.pak" becomes "game/data/a.pak".
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  return join_within_source(folder, rel, kNativePathStyle);
}

Status check_local_source_file(const std::filesystem::path& file) {
  struct stat st {};
  // stat() does not open the file, so a named pipe is refused without blocking on it.
  if (::stat(file.c_str(), &st) != 0) return make_error(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return make_error(fmt::format("Файл {} не является обычным файлом", file.native()));
  return {};
}

}  // namespace launcher
