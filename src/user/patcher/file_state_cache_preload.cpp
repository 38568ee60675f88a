/*
 * Reads the cache file on a pool thread ahead of its use and passes the result through a promise
 * and future in shared state. The factory gives null when the pool, the settings, the setting or
 * the path is absent; otherwise the constructor posts the read at once.
 */
#include "user/patcher/file_state_cache_preload.hpp"

#include <asio/post.hpp>
#include <chrono>
#include <future>
#include <utility>

#include "user/settings/per_user_paths.hpp"

namespace launcher {

struct FileStateCachePreload::State {
  std::filesystem::path path;
  std::promise<Result<FileStateCache>> promise;
  // Declared after the promise because its initialiser uses it.
  std::future<Result<FileStateCache>> future = promise.get_future();
};

FileStateCachePreload::FileStateCachePreload(std::filesystem::path path, asio::thread_pool& pool)
    : state_(std::make_shared<State>()) {
  state_->path = std::move(path);
  // The job holds the state: a preload dropped before its read ends leaves the job nothing to wait for.
  asio::post(pool, [state = state_] {
    try {
      state->promise.set_value(read_file_state_cache_file(state->path));
    } catch (...) {
      // Kept for take() to rethrow in its caller.
      state->promise.set_exception(std::current_exception());
    }
  });
}

FileStateCachePreload::~FileStateCachePreload() = default;

const std::filesystem::path& FileStateCachePreload::path() const { return state_->path; }

bool FileStateCachePreload::ready() const {
  return state_->future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Blocks until the read ends. Call it once, and ready() only before it: get() leaves the future
// without a state.
Result<FileStateCache> FileStateCachePreload::take() { return state_->future.get(); }

FileStateCachePreloadPtr preload_file_state_cache(const UpdateContext& context) {
  if (context.blocking == nullptr || !context.settings) return nullptr;
  if (!context.settings->read([](const LauncherSettings& s) { return s.cache_in_appdata; })) return nullptr;
  auto path = file_state_cache_path(context.environment);
  if (!path) return nullptr;
  return std::make_shared<FileStateCachePreload>(std::move(*path), *context.blocking);
}

}  // namespace launcher
