/*
 * Finds where the root part of a path text ends, and builds on that to tell absolute paths from
 * relative ones and to append names. It works on characters alone and never asks the file system,
 * so Windows forms give the same answers on any platform.
 */
#include "user/patcher/path_text.hpp"

namespace launcher {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// End of the component that starts at `from`, where only `\` separates (verbatim paths) or
// both separators do.
size_t component_end(std::string_view path, size_t from, bool backslash_only) {
  // Gives `from` itself for an empty component and the text's length when no separator follows;
  // callers test for both.
  size_t i = from;
  while (i < path.size() && !(backslash_only ? path[i] == '\\' : is_path_separator(path[i]))) ++i;
  return i;
}

}  // namespace

bool starts_with_drive(std::string_view path) { return path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':'; }

size_t windows_prefix_length(std::string_view path) {
  if (path.size() >= 2 && is_path_separator(path[0]) && is_path_separator(path[1])) {
    // The verbatim form counts only when written with backslashes, and inside it '/' is an
    // ordinary character.
    if (path.size() >= 4 && path[0] == '\\' && path[1] == '\\' && path[2] == '?' && path[3] == '\\') {
      std::string_view rest = path.substr(4);
      if (rest.substr(0, 4) == "UNC\\") {
        // The server name starts at 8, after the four characters of "\\?\" and the four of "UNC\".
        // Without a share the prefix is the whole text.
        size_t server_end = component_end(path, 8, true);
        if (server_end >= path.size()) return server_end;
        return component_end(path, server_end + 1, true);
      }
      return component_end(path, 4, true);
    }
    if (path.size() >= 4 && path[2] == '.' && is_path_separator(path[3])) return component_end(path, 4, false);
    // For "\\srv\share\x" the server ends at 5 and the share at 11, which is the result. "\\srv"
    // alone or an empty share name gives 0.
    size_t server_end = component_end(path, 2, false);
    if (server_end == 2 || server_end >= path.size()) return 0;
    size_t share_end = component_end(path, server_end + 1, false);
    if (share_end == server_end + 1) return 0;
    return share_end;
  }
  return starts_with_drive(path) ? 2 : 0;
}

bool is_absolute_path(std::string_view path, PathStyle style) {
  if (style == PathStyle::Posix) return !path.empty() && path.front() == '/';
  size_t prefix = windows_prefix_length(path);
  // "\x" has no prefix and so is relative on Windows, as is "C:x", which has a drive but no
  // separator after it.
  if (prefix == 0) return false;
  if (is_path_separator(path[0])) return true;  // share, verbatim and device prefixes imply a root
  return prefix < path.size() && is_path_separator(path[prefix]);
}

void append_path_name(std::string& path, std::string_view name, PathStyle style) {
  bool need_separator = !path.empty();
  if (need_separator) {
    char last = path.back();
    // In Posix style a trailing '\' belongs to the name, so "a\" and "b" give "a\/b".
    need_separator = style == PathStyle::Windows ? !is_path_separator(last) : last != '/';
  }
  if (need_separator && style == PathStyle::Windows && path.size() == 2 && starts_with_drive(path)) {
    need_separator = false;  // "C:" + "x" is "C:x", as the system joins them
  }
  if (need_separator) path += written_separator(style);
  path += name;
}

}  // namespace launcher
