#pragma once
// Manifest paths: every file of a release is named relative to the game folder. One rule,
// `normalize_relative_path`, refuses empty and absolute paths and paths that climb out; the
// manifest is checked as a whole before use, and every path is checked again where it meets the
// disk, so no manifest text can name a file outside the game folder.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shared/manifest.hpp"
#include "shared/result.hpp"
#include "user/patcher/path_text.hpp"

namespace launcher {

// The path's segments joined by '/' (no empty, "." or ".." segment, no leading or trailing
// separator), or the refusal: "путь пустой", "абсолютные пути запрещены", "путь выходит за
// пределы каталога игры", "путь не содержит допустимых сегментов".
Result<std::string> normalize_relative_path(std::string_view path);

// Checks every entry in manifest order; the first refusal is "Некорректный путь '{}' в
// манифесте: {}" with the path as written. Two entries naming the same normalised path are
// refused as well, since they would write one file twice with different contents, and so is a
// file named like one of the engine's scratch files (is_scratch_file_name): "имя совпадает с
// именем временного файла загрузки".
Status validate_manifest_paths(const std::vector<FileEntry>& files);

// The game folder (used unchanged) with each segment of the normalised path appended as one
// plain name; the refusal of `normalize_relative_path` unchanged.
Result<std::string> game_file_path(std::string_view game_folder, std::string_view path, PathStyle style);

// The same as a native path.
Result<std::filesystem::path> game_file_path(const std::filesystem::path& game_folder, std::string_view path);

}  // namespace launcher
