/*
 * Turns manifest path text into paths under the game folder by string work alone; the disk is not
 * consulted. Normalising is the base step: validation uses its result as the key for finding
 * duplicates, and path building splits that result again and appends it name by name. Refusals
 * travel back as error values, and the first one ends the work.
 */
#include "user/patcher/relative_path.hpp"

#include <unordered_map>

#include "shared/unicode_trim.hpp"
#include "user/patcher/download_temp_names.hpp"

namespace launcher {

Result<std::string> normalize_relative_path(std::string_view path) {
  std::string_view text = trim_unicode(path);
  if (text.empty()) return make_error("путь пустой");
  if (is_path_separator(text.front()) || starts_with_drive(text)) return make_error("абсолютные пути запрещены");
  // A NUL ends the name where the system reads it, so the file opened would not be the one named.
  if (text.find('\0') != std::string_view::npos) return make_error("путь содержит нулевой байт");
  std::string out;
  size_t start = 0;
  // The bound is inclusive so that a trailing separator yields one last empty segment, which is
  // skipped; "a//./b/" becomes "a/b".
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && !is_path_separator(text[end])) ++end;
    std::string_view segment = text.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    // Refused even where the climb would stay inside, as in "a/../b"; nothing is resolved.
    if (segment == "..") return make_error("путь выходит за пределы каталога игры");
    if (starts_with_drive(segment)) return make_error("абсолютные пути запрещены");
    if (!out.empty()) out += '/';
    out += segment;
  }
  if (out.empty()) return make_error("путь не содержит допустимых сегментов");
  return out;
}

Status validate_manifest_paths(const std::vector<FileEntry>& files) {
  std::unordered_map<std::string, const FileEntry*> seen;
  seen.reserve(files.size());
  for (const auto& entry : files) {
    auto normalized = normalize_relative_path(entry.path);
    if (!normalized) return make_error("Некорректный путь '" + entry.path + "' в манифесте: " + normalized.error());
    // Without a '/', rfind gives npos and adding 1 wraps to 0, so the whole text is the name. The
    // view points into the normalised string and must be used before that string is moved into the
    // map.
    const std::string_view name = std::string_view(*normalized).substr(normalized->rfind('/') + 1);
    if (is_scratch_file_name(name)) {
      return make_error("Некорректный путь '" + entry.path +
                        "' в манифесте: имя совпадает с именем временного файла загрузки");
    }
    auto [it, inserted] = seen.emplace(std::move(*normalized), &entry);
    if (!inserted) {
      return make_error("Некорректный путь '" + entry.path + "' в манифесте: файл уже указан под путём '" +
                        it->second->path + "'");
    }
  }
  return {};
}

Result<std::string> game_file_path(std::string_view game_folder, std::string_view path, PathStyle style) {
  auto normalized = normalize_relative_path(path);
  if (!normalized) return std::move(normalized).take_error();
  std::string out(game_folder);
  std::string_view rest = *normalized;
  size_t start = 0;
  // The normalised text is never empty and has no empty segments, so each pass appends one real
  // name.
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    append_path_name(out, rest.substr(start, end - start), style);
    start = end + 1;
  }
  return out;
}

Result<std::filesystem::path> game_file_path(const std::filesystem::path& game_folder, std::string_view path) {
  auto text = game_file_path(game_folder.native(), path, kNativePathStyle);
  if (!text) return std::move(text).take_error();
  return std::filesystem::path(std::move(*text));
}

}  // namespace launcher
