/*
 * Both folders come from one search that differs only in variable names and home suffix: the
 * Windows variable, then the XDG one, then HOME.
 */
#include "platform/user_folders.hpp"

namespace launcher::platform {
namespace {

// A relative path counts as unset, so the search moves on to the next variable.
std::optional<std::filesystem::path> absolute_var(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path p(*value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> folder(const EnvLookup& env, std::string_view windows_var,
                                            std::string_view xdg_var, std::string_view home_suffix) {
  if (auto p = absolute_var(env, windows_var)) return p;
  if (auto p = absolute_var(env, xdg_var)) return p;
  // With HOME=/home/u and the suffix ".config" this gives /home/u/.config; nothing here checks
  // that the folder exists.
  if (auto home = absolute_var(env, "HOME")) return *home / std::filesystem::path(home_suffix);
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> roaming_data_dir(const EnvLookup& env) {
  return folder(env, "APPDATA", "XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_data_dir(const EnvLookup& env) {
  return folder(env, "LOCALAPPDATA", "XDG_DATA_HOME", ".local/share");
}

}  // namespace launcher::platform
