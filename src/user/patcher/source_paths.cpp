/*
 * Turns update references into local path text without opening a file. resolve_update_file sorts a
 * trimmed reference by its form: web URLs are reduced to a decoded relative path and, like plain
 * relative references, go through join_within_source, which holds them to the folder. File URLs
 * and absolute paths bypass that function and the folder altogether.
 */
#include "user/patcher/source_paths.hpp"

#include "shared/percent_encoding.hpp"
#include "shared/unicode_trim.hpp"
#include "shared/url_parts.hpp"
#include "user/patcher/file_url.hpp"

namespace launcher {

std::string local_manifest_path(std::string_view folder, PathStyle style) {
  std::string path(folder);
  append_path_name(path, "game", style);
  append_path_name(path, "manifest.json", style);
  return path;
}

std::string local_manifest_signature_path(std::string_view folder, PathStyle style) {
  std::string path(folder);
  append_path_name(path, "game", style);
  append_path_name(path, "manifest.sig", style);
  return path;
}

Result<std::string> join_within_source(std::string_view folder, std::string_view rel, PathStyle style) {
  // A NUL ends the name where the system reads it, so the file opened would not be the one named.
  if (rel.find('\0') != std::string_view::npos) return make_error("Путь к файлу обновления содержит нулевой байт");
  std::string path(folder);
  size_t pos = windows_prefix_length(rel);
  // Running while pos equals the size still keeps substr in range and gives an empty rel one pass
  // with an empty name, which appends nothing and leaves the folder itself as the result. "a//./b"
  // appends just "a" and "b".
  while (pos <= rel.size()) {
    size_t end = pos;
    while (end < rel.size() && !is_path_separator(rel[end])) ++end;
    std::string_view name = rel.substr(pos, end - pos);
    // Refused even where the path would stay inside, as in "a/../b", so no depth has to be
    // tracked.
    if (name == "..")
      return make_error("Путь '" + std::string(rel) + "' выходит за пределы локальной папки обновлений");
    if (!name.empty() && name != ".") append_path_name(path, name, style);
    pos = end + 1;
  }
  return path;
}

Result<std::string> resolve_update_file(std::string_view folder, std::string_view reference, PathStyle style) {
  std::string_view ref = trim_unicode(reference);
  if (ref.empty()) return make_error("Пустая ссылка на локальный файл");
  if (ref.find('\0') != std::string_view::npos) return make_error("Ссылка на локальный файл содержит нулевой байт");

  if (ref.starts_with("file://")) {
    auto url = parse_file_url(ref);
    if (!url) return make_error("Некорректный file URL локального файла: " + url.error());
    auto path = file_url_to_path(*url, style);
    if (!path) return make_error("Не удалось преобразовать file URL локального файла в путь");
    return std::move(*path);
  }

  if (ref.starts_with("http://") || ref.starts_with("https://")) {
    auto parts = parse_url_parts(ref);
    if (!parts) return make_error("Некорректный URL файла обновления: " + parts.error());
    // The server decodes the path before it looks up the file, and so does this mapping onto
    // the folder; a segment that decodes to a separator or NUL would change which file it names.
    std::string_view encoded = parts->path;
    while (!encoded.empty() && encoded.front() == '/') encoded.remove_prefix(1);
    std::string rel;
    size_t start = 0;
    for (;;) {
      size_t end = encoded.find('/', start);
      // Split first, decode second: "a%2Fb" is still one segment here, so the slash it decodes to
      // can be caught, whereas decoding the whole path first would hide it among the real
      // separators. At the last segment `end` is npos, which as a count takes the rest.
      std::string name = percent_decode(encoded.substr(start, end == std::string_view::npos ? end : end - start));
      // The explicit length 3 keeps the NUL in the search set; a view built from the literal alone
      // would end before it. A segment that decodes to ".." passes this test and is refused by
      // join_within_source.
      if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
        return make_error(
            "Некорректный URL файла обновления: путь содержит закодированный разделитель или нулевой байт");
      }
      rel += name;
      if (end == std::string_view::npos) break;
      rel += '/';
      start = end + 1;
    }
    return join_within_source(folder, rel, style);
  }

  if (is_absolute_path(ref, style)) return std::string(ref);
  return join_within_source(folder, ref, style);
}

}  // namespace launcher
