#pragma once
// Path texts in the grammar of the release's publishing side: '\' and '/' both separate
// components when a path is read, a path may open with a drive ("C:") or a network prefix
// ("\\server\share", "\\?\…", "\\.\…"). The functions here are pure text work, so that Windows
// paths can be handled (and tested) anywhere; the native style produces the paths this system
// opens.
#include <cstddef>
#include <string>
#include <string_view>

namespace launcher {

enum class PathStyle {
  Windows,  // '\' written between names; drive and UNC forms are absolute
  Posix,    // '/' written between names; a leading '/' is absolute
};

inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;

// Both separators are read in every style.
inline bool is_path_separator(char c) { return c == '/' || c == '\\'; }

inline char written_separator(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }

// True for an ASCII letter followed by ':'.
bool starts_with_drive(std::string_view path);

// Length of the Windows prefix at the start of a path: a drive "C:", a share "\\server\share",
// a verbatim "\\?\C:" / "\\?\UNC\server\share" / "\\?\name", or a device "\\.\name"; 0 if none.
size_t windows_prefix_length(std::string_view path);

// Windows: a drive followed by a separator, or a share, verbatim or device prefix.
// Posix: a leading '/'.
bool is_absolute_path(std::string_view path, PathStyle style);

// Appends one plain name, with the style's separator unless the path is empty, already ends in
// a separator, or (Windows) is a bare drive "C:".
void append_path_name(std::string& path, std::string_view name, PathStyle style);

}  // namespace launcher
