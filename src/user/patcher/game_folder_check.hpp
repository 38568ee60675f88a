#pragma once
// The check step of an update run: for every file of a release, whether the game folder holds it
// as released or it must be downloaded. The quick check goes file by file and takes a file whose
// size, last-write time and expected digest match its file-state cache entry as current without
// hashing it; the full check hashes every present file of the right size, several at once on the
// blocking pool, and never takes a file as current from the cache (it still updates the cache).
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/manifest.hpp"
#include "shared/result.hpp"
#include "user/patcher/file_state_cache.hpp"
#include "user/patcher/file_state_cache_preload.hpp"
#include "user/patcher/update_context.hpp"

namespace launcher {

// The most files the full check hashes at once for a processor count (0: not reported).
unsigned full_check_worker_cap(unsigned processors);

// The full check's worker count: the cap, but no more than the files to check and at least 1.
unsigned full_check_worker_count(size_t total, unsigned processors);

// The share of files decided, 0..100, in single precision; 100 when there are no files.
float check_progress_percent(size_t done, size_t total);

// The bytes a download list moves: `compressed_size` for compressed entries that give it, else
// `size` (saturating, never wrapping).
uint64_t download_size_bytes(const std::vector<FileEntry>& files);

// What one full-check task gives back: the entry, its manifest index and the computed digest.
struct CheckedFile {
  FileEntry entry;
  size_t index = 0;
  std::string digest;
};

// One task of the full check: "Операция отменена" when the cancel flag is already set as it starts;
// otherwise the digest of the file from `hash_file_job` on `pool`. A failure of the hashing job
// itself gives "Ошибка потока хеширования: {}"; the job's error text comes back unchanged.
// Everything is owned by the task, so it may outlive the check that started it.
asio::awaitable<Result<CheckedFile>> check_one_file(FileEntry entry, std::filesystem::path full_path, size_t index,
                                                    DigestKind kind,
                                                    std::shared_ptr<const std::atomic<bool>> cancel_requested,
                                                    asio::thread_pool* pool);

struct CheckOptions {
  // The clock of the file-state cache (prune and record times).
  std::function<int64_t()> clock = system_unix_seconds;
  // The processor count the full check sizes itself by; nothing: as the system reports it.
  std::optional<unsigned> processors;
  // The cache file read ahead (preload_file_state_cache): taken instead of reading the file when it
  // is the file this check would read.
  FileStateCachePreloadPtr cache_preload;
};

// Checks the game folder of the context's configuration against the manifest and returns the
// entries to download, in manifest order, or the error that ended the check. Sends the status,
// progress and log events of the check over the context's window channel and, with the player's
// `cache_in_appdata` on, loads and saves "file_state_cache.json" (only after a check that decided
// every file). `manifest` is read while the check runs and must outlive it. Build the awaitable as
// a named variable before awaiting it (g++ 12 destroys an argument aggregate made inside a co_await
// expression twice):
//
//   auto check = check_files(context, manifest, full_scan);
//   Result<std::vector<FileEntry>> to_download = co_await std::move(check);
asio::awaitable<Result<std::vector<FileEntry>>> check_files(UpdateContextPtr context, const Manifest& manifest,
                                                            bool full_scan, CheckOptions options = {});

}  // namespace launcher
