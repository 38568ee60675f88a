#pragma once
// The file-state cache read ahead: an update run starts reading the player's cache file on the
// blocking pool before it fetches the manifest, so that the check, which needs both, starts with the
// cache in hand instead of reading it first (for a release of many files the file is tens of MB).
#include <filesystem>
#include <memory>

#include <asio/thread_pool.hpp>

#include "shared/result.hpp"
#include "user/patcher/file_state_cache.hpp"
#include "user/patcher/update_context.hpp"

namespace launcher {

class FileStateCachePreload {
 public:
  // Starts reading the cache file at `path` on `pool`.
  FileStateCachePreload(std::filesystem::path path, asio::thread_pool& pool);
  ~FileStateCachePreload();
  FileStateCachePreload(const FileStateCachePreload&) = delete;
  FileStateCachePreload& operator=(const FileStateCachePreload&) = delete;

  // The file being read.
  const std::filesystem::path& path() const;

  // True once the read has ended: take() then does not wait.
  bool ready() const;

  // What read_file_state_cache_file gave for the file, once (an exception it threw is thrown here);
  // waits for the read when it is still going.
  Result<FileStateCache> take();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

using FileStateCachePreloadPtr = std::shared_ptr<FileStateCachePreload>;

// Starts reading the cache of the context's player when the player keeps one ("cache_in_appdata")
// and the context has a blocking pool; nothing otherwise.
FileStateCachePreloadPtr preload_file_state_cache(const UpdateContext& context);

}  // namespace launcher
