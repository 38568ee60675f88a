#include "user/settings/shared_settings.hpp"

namespace launcher {
namespace {

// Serialises the writers of the settings file in the whole process: one writer's copy, save and
// store complete before the next writer copies.
std::mutex& settings_save_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

SharedSettings::SharedSettings(LauncherSettings initial, platform::EnvLookup env)
    : value_(std::move(initial)), env_(std::move(env)) {}

LauncherSettings SharedSettings::snapshot() const {
  std::lock_guard lock(mutex_);
  return value_;
}

Result<LauncherSettings> SharedSettings::update(const Change& change) {
  std::lock_guard save_lock(settings_save_mutex());
  LauncherSettings before = snapshot();
  LauncherSettings next = before;
  change(next);
  if (auto saved = save_launcher_settings(next, env_); !saved) return std::move(saved).take_error();
  std::lock_guard lock(mutex_);
  change(value_);
  return before;
}

}  // namespace launcher
