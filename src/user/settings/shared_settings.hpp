#pragma once
// The one live settings value of the running program, shared by the window, the controller, the
// game-server-panel task and the update engine.
#include <functional>
#include <memory>
#include <mutex>

#include "platform/environment.hpp"
#include "shared/result.hpp"
#include "user/settings/launcher_settings.hpp"

namespace launcher {

class SharedSettings {
 public:
  // Sets the writer's own fields on a settings value; it must only assign fields, so that
  // applying it twice gives the same value as applying it once.
  using Change = std::function<void(LauncherSettings&)>;

  // `env` locates the settings file that writers save to.
  explicit SharedSettings(LauncherSettings initial, platform::EnvLookup env = platform::system_environment());

  SharedSettings(const SharedSettings&) = delete;
  SharedSettings& operator=(const SharedSettings&) = delete;

  // A copy of the whole value. The lock is held only for the copy.
  LauncherSettings snapshot() const;

  // Runs `read` on the value under the lock, to copy fields out; it must not block.
  template <class F>
  auto read(F&& read) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(read)(static_cast<const LauncherSettings&>(value_));
  }

  // The writers' protocol. Under one process-wide save lock: copy the current value, apply
  // `change` to the copy, save it with `save_launcher_settings` (outside the value's lock) and,
  // only when that succeeded, apply `change` to the live value, leaving the other fields as they
  // are. The file is therefore always built from the latest stored value, and two writers never
  // drop each other's change from the file. The live value keeps the writer's own values, not the
  // normal form that was written. Returns the value as it was before the change, or the save's
  // error (the live value then stays as it was). Blocks on file I/O.
  Result<LauncherSettings> update(const Change& change);

 private:
  mutable std::mutex mutex_;
  LauncherSettings value_;
  platform::EnvLookup env_;
};

using SharedSettingsPtr = std::shared_ptr<SharedSettings>;

}  // namespace launcher
