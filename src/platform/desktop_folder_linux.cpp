#include "platform/desktop_folder.hpp"

#include <string>
#include <string_view>
#include <system_error>

#include "shared/text_file.hpp"

namespace launcher::platform {
namespace {

std::optional<std::filesystem::path> absolute_var(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

// The value of XDG_DESKTOP_DIR in the text of a user-dirs.dirs file, with $HOME expanded; nothing
// when the file does not set it in a form that names a folder. The last setting wins.
// Read here rather than through GLib's g_get_user_special_dir, which (2.74) gets two cases wrong:
// it keeps the backslash escapes that xdg-user-dirs writes ("$HOME/My \$Desk\"top" stays with its
// backslashes), and it reads "$HOMEX/d" as the folder X/d below the home folder.
std::optional<std::string> desktop_setting(std::string_view text, const std::string& home) {
  std::optional<std::string> found;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;

    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view key = "XDG_DESKTOP_DIR";
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with('=')) continue;
    line.remove_prefix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with('"')) continue;
    line.remove_prefix(1);

    std::string value;
    bool relative_to_home = false;
    if (line.starts_with("$HOME")) {
      const std::string_view rest = line.substr(5);
      if (!rest.empty() && rest.front() != '/' && rest.front() != '"') continue;
      relative_to_home = true;
      line.remove_prefix(5);
      if (line.starts_with('/')) line.remove_prefix(1);
    } else if (!line.starts_with('/')) {
      continue;  // neither below the home folder nor absolute: not a folder of this user
    }
    bool closed = false;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (line[i] == '"') {
        closed = true;
        break;
      } else {
        value += line[i];
      }
    }
    if (!closed) continue;
    if (relative_to_home) {
      std::string joined = home;
      if (!value.empty()) {
        if (joined.back() != '/') joined += '/';
        joined += value;
      }
      value = std::move(joined);
    }
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    found = std::move(value);
  }
  return found;
}

// Whether two absolute paths name one folder: the same text once normalised (trailing '/' too), or,
// when both exist, the same file (a link to the home folder).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto normal = [](const std::filesystem::path& p) {
    std::string text = p.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  };
  if (normal(a) == normal(b)) return true;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

}  // namespace

Result<std::filesystem::path> desktop_folder(const EnvLookup& env) {
  auto home = absolute_var(env, "HOME");
  if (!home) return make_error("папка не найдена (HOME не задан)");
  auto config = absolute_var(env, "XDG_CONFIG_HOME");
  const std::filesystem::path dirs_file = (config ? *config : *home / ".config") / "user-dirs.dirs";
  if (auto text = read_text_file(dirs_file, kSmallFileMaxBytes)) {
    if (auto setting = desktop_setting(*text, home->string())) {
      std::filesystem::path desktop(*setting);
      if (same_folder(desktop, *home)) {
        return make_error("папки нет (XDG_DESKTOP_DIR в " + dirs_file.string() + " указывает на домашнюю папку " +
                          home->string() + ")");
      }
      return desktop;
    }
  }
  return *home / "Desktop";
}

}  // namespace launcher::platform
