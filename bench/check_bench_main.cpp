// Driver of bench/check_bench.sh: writes a manifest for a folder, and runs the game folder check on
// it the way an update run does, printing how long the check itself took.
//
//   bench_check manifest <folder> <out.json> blake3|sha256
//   bench_check check <folder> <manifest.json> quick|full <data-dir>
//   bench_check workers <file-count>
//   bench_check replay-phases <folder> <manifest.json>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.hpp"
#include "platform/system_info.hpp"
#include "shared/atomic_write.hpp"
#include "shared/json_document.hpp"
#include "shared/manifest.hpp"
#include "shared/text_file.hpp"
#include "platform/folder_files.hpp"
#include "user/patcher/check_status_text.hpp"
#include "user/patcher/file_state_cache.hpp"
#include "user/patcher/game_folder_check.hpp"
#include "user/patcher/path_text.hpp"
#include "user/patcher/hash_file_job.hpp"
#include "user/patcher/manifest_fetch.hpp"
#include "user/patcher/relative_path.hpp"
#include "platform/file_metadata.hpp"
#include "platform/memory_policy.hpp"
#include "platform/process_end.hpp"
#include "user/i18n/translation.hpp"
#include "user/runtime/runtime.hpp"

namespace {

using namespace launcher;

int usage() {
  std::fprintf(stderr,
               "usage: bench_check manifest <folder> <out.json> blake3|sha256\n"
               "       bench_check check <folder> <manifest.json> quick|full <data-dir>\n"
               "       bench_check workers <file-count>\n"
               "       bench_check replay-phases <folder> <manifest.json>\n");
  return 2;
}

int write_manifest(const std::filesystem::path& folder, const std::filesystem::path& out, const std::string& kind) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  const DigestKind digest_kind = kind == "blake3" ? DigestKind::Blake3 : DigestKind::Sha256;
  std::vector<std::string> digests(files.size());
  std::atomic<bool> failed{false};
  {
    asio::thread_pool pool(platform::processor_count());
    for (size_t i = 0; i < files.size(); ++i) {
      asio::post(pool, [&, i] {
        auto d = hash_file_job(files[i], digest_kind);
        if (d) {
          digests[i] = *d;
        } else {
          failed = true;
        }
      });
    }
    pool.join();
  }
  if (failed) {
    std::fprintf(stderr, "hashing failed\n");
    return 1;
  }
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < files.size(); ++i) {
    nlohmann::json entry;
    entry["path"] = std::filesystem::relative(files[i], folder).generic_string();
    entry["size"] = std::filesystem::file_size(files[i]);
    if (digest_kind == DigestKind::Blake3) {
      entry["blake3"] = digests[i];
    } else {
      entry["sha256"] = digests[i];
    }
    list.push_back(std::move(entry));
  }
  nlohmann::json manifest{{"version", "bench"}, {"base_url", ""}, {"files", std::move(list)}};
  auto written = write_file_atomic(out, manifest.dump());
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  return 0;
}

// A "VmRSS:"-style line of /proc/self/status in KiB.
uint64_t status_kib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

int run_check(const std::string& folder, const std::filesystem::path& manifest_path, bool full,
              const std::string& data_dir) {
  const unsigned processors = platform::processor_count();
  Runtime runtime(processors, blocking_pool_size(processors));
  auto [sender, receiver] = make_ui_event_channel();
  auto context = std::make_shared<UpdateContext>();
  context->window = sender;
  context->config.game.game_path = folder;
  set_active_update_url(context->active_update_url, "https://updates.example.test/release");
  auto env = [data_dir](std::string_view name) -> std::optional<std::string> {
    if (name == "LOCALAPPDATA" || name == "APPDATA") return data_dir;
    return std::nullopt;
  };
  LauncherSettings settings;
  context->settings = std::make_shared<SharedSettings>(settings, env);
  context->blocking = &runtime.blocking();
  context->environment = env;
  // An update run starts reading the file-state cache before it fetches the manifest.
  CheckOptions options;
  options.cache_preload = preload_file_state_cache(*context);

  const auto manifest_start = std::chrono::steady_clock::now();
  auto text = read_text_file(manifest_path, kManifestMaxBytes);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().c_str());
    return 1;
  }
  auto manifest = read_manifest(*text);
  if (!manifest) {
    std::fprintf(stderr, "%s\n", manifest.error().c_str());
    return 1;
  }
  std::string().swap(*text);  // (assigning an empty text would keep the buffer)
  const double manifest_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - manifest_start).count();
  // The process's memory from here on is the check's, with the manifest held as an update run holds
  // it (and the cache as far as it has been read): give back what reading the manifest needed.
  malloc_trim(0);
  const uint64_t before_check_kib = status_kib("VmRSS:");
  { std::ofstream("/proc/self/clear_refs") << "5"; }

  std::promise<std::pair<std::string, size_t>> done;
  auto finished = done.get_future();
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      runtime.io(),
      [&]() -> asio::awaitable<void> {
        auto check = check_files(context, *manifest, full, std::move(options));
        auto result = co_await std::move(check);
        done.set_value(result.ok() ? std::make_pair(std::string(), result->size())
                                   : std::make_pair(result.error(), size_t{0}));
      },
      [](std::exception_ptr) {});
  // The window's side: take the events one by one as they come, the way the window's pump does.
  size_t events = 0;
  auto take_all = [&] {
    while (receiver.try_receive()) ++events;
  };
  while (finished.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) take_all();
  const auto [error, to_download] = finished.get();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  take_all();
  runtime.shutdown();
  if (!error.empty()) {
    std::fprintf(stderr, "check failed: %s\n", error.c_str());
    return 1;
  }
  std::printf(
      "check_seconds %.6f files %zu to_download %zu events %zu rss_before_check_kib %llu peak_kib %llu "
      "manifest_seconds %.6f\n",
      seconds, manifest->files.size(), to_download, events, static_cast<unsigned long long>(before_check_kib),
      static_cast<unsigned long long>(status_kib("VmHWM:")), manifest_seconds);
  // The launcher ends the same way: the manifest and the runtime are not torn down piece by piece.
  platform::end_process_now(0);
}

// Times the phases of loading and saving a file-state cache file.
int cache_phases(const std::filesystem::path& path) {
  using clock = std::chrono::steady_clock;
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  auto t0 = clock::now();
  auto text = read_text_file(path, kFileStateCacheMaxBytes);
  if (!text) return 1;
  auto t1 = clock::now();
  auto tree = record::parse_json_document(*text);
  if (!tree) return 1;
  auto t2 = clock::now();
  auto from_tree = record::read_from_value<FileStateCache>(*tree, record::Dialect::Json, *text);
  if (!from_tree) return 1;
  tree = record::Value{};
  auto t3 = clock::now();
  auto cache = parse_file_state_cache(*text);
  if (!cache) return 1;
  auto t3s = clock::now();
  std::printf("tree parse %.1f ms, tree record %.1f ms, streaming read %.1f ms\n", ms(t1, t2), ms(t2, t3),
              ms(t3, t3s));
  t3 = clock::now();
  std::string out = file_state_cache_text(*cache);
  auto t4 = clock::now();
  auto saved = write_file_atomic(path.string() + ".copy", out);
  auto t5 = clock::now();
  std::printf("read %.1f ms, text %.1f ms, write %.1f ms (%zu entries, %s)\n", ms(t0, t1), ms(t3, t4), ms(t4, t5),
              cache->entries.size(), saved ? "saved" : saved.error().c_str());
  return 0;
}


// Times reading a manifest and a file-state cache with the simdjson reader (read_json_fast) and with the
// streaming nlohmann reader, each twice in turn (the first read of a process also pays for its memory).
int json_phases(const std::filesystem::path& manifest_path, const std::filesystem::path& cache_path) {
  using clock = std::chrono::steady_clock;
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  auto manifest_text = read_text_file(manifest_path, kManifestMaxBytes);
  auto cache_text = read_binary_file(cache_path, kFileStateCacheMaxBytes);
  if (!manifest_text || !cache_text) return 1;
  for (int round = 0; round < 2; ++round) {
    auto t0 = clock::now();
    auto fast = record::read_json_fast<Manifest>(*manifest_text, Manifest{});
    auto t1 = clock::now();
    auto streamed = record::read_json_stream<Manifest>(*manifest_text, Manifest{});
    auto t2 = clock::now();
    auto fast_cache = record::read_json_fast<FileStateCache>(*cache_text, FileStateCache{});
    auto t3 = clock::now();
    auto streamed_cache = record::read_json_stream<FileStateCache>(*cache_text, FileStateCache{});
    auto t4 = clock::now();
    if (!fast || !streamed || !fast_cache || !streamed_cache) return 1;
    std::printf("manifest (%zu files, %.1f MB): simdjson %.1f ms, stream %.1f ms; cache (%zu entries, %.1f MB): "
                "simdjson %.1f ms, stream %.1f ms\n",
                fast->files.size(), static_cast<double>(manifest_text->size()) / 1e6, ms(t0, t1), ms(t1, t2),
                fast_cache->entries.size(), static_cast<double>(cache_text->size()) / 1e6, ms(t2, t3), ms(t3, t4));
  }
  return 0;
}

// Times the phases of a quick check with a warm cache one by one, with the peak memory after
// each: manifest read, cache load, path building, stat, cache lookup, status and progress events
// (times in CPU milliseconds of the one thread doing it).
int quick_phases(const std::string& folder, const std::filesystem::path& manifest_path,
                 const std::filesystem::path& cache_path) {
  // CPU time of this thread: on a machine shared with other work it varies far less than wall time.
  struct clock {
    static double now() {
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    }
  };
  auto ms = [](double a, double b) { return b - a; };
  auto rss = [] { return static_cast<unsigned long long>(status_kib("VmRSS:")); };
  std::printf("start rss %llu KiB\n", rss());
  auto t0 = clock::now();
  auto text = read_text_file(manifest_path, kManifestMaxBytes);
  if (!text) return 1;
  auto manifest = read_manifest(*text);
  if (!manifest) return 1;
  auto t1 = clock::now();
  const auto peak_manifest = status_kib("VmHWM:");
  std::string().swap(*text);
  malloc_trim(0);
  std::printf("manifest read %.1f ms, peak %llu KiB, held after %llu KiB\n", ms(t0, t1),
              static_cast<unsigned long long>(peak_manifest), rss());
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  auto t2 = clock::now();
  auto cache = read_file_state_cache_file(cache_path);
  if (!cache) return 1;
  auto t3 = clock::now();
  std::printf("cache load %.1f ms (%zu entries), peak %llu KiB, held after %llu KiB\n", ms(t2, t3),
              cache->entries.size(), static_cast<unsigned long long>(status_kib("VmHWM:")), rss());
  const auto& files = manifest->files;
  std::vector<std::filesystem::path> paths;
  paths.reserve(files.size());
  auto t4 = clock::now();
  for (const auto& e : files) paths.push_back(*game_file_path(std::filesystem::path(folder), e.path));
  auto t5 = clock::now();
  std::vector<int64_t> mtimes(files.size());
  for (size_t i = 0; i < files.size(); ++i) mtimes[i] = platform::read_file_metadata(paths[i])->modified_unix_sec;
  auto t6 = clock::now();
  size_t hits = 0;
  for (size_t i = 0; i < files.size(); ++i) hits += file_state_cache_hit(*cache, files[i], mtimes[i]);
  auto t7 = clock::now();
  auto [sender, receiver] = make_ui_event_channel();
  const std::string status_template = tr("en", "launcherFileCheckingStatus");
  size_t events = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const TrParam params[] = {{"server", "updates.example.test"}, {"path", files[i].path}};
    sender.send(UiEvent::Status{fill_placeholders(status_template, params)});
    sender.send(UiEvent::Progress{50.0f, 0.0f});
    if (i % 1000 == 0) events += receiver.drain().size();
  }
  events += receiver.drain().size();
  auto t8 = clock::now();
  std::printf("paths %.1f ms, stat %.1f ms, lookup %.1f ms (%zu hits), events %.1f ms (%zu)\n", ms(t4, t5),
              ms(t5, t6), ms(t6, t7), hits, ms(t7, t8), events);
  return 0;
}

// Times, one by one on one thread, the pieces of work the full check does for every hashed file after
// the hashing: its two status events and its progress event (with a window thread taking them), the
// second look at its metadata (through folder handles; the check has a thread of its own for it), and
// recording the digest in the file-state cache (CPU milliseconds).
int replay_phases(const std::string& folder, const std::filesystem::path& manifest_path) {
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  auto text = read_text_file(manifest_path, kManifestMaxBytes);
  if (!text) return 1;
  auto manifest = read_manifest(*text);
  if (!manifest) return 1;
  const auto& files = manifest->files;
  std::vector<std::string> paths;
  for (const auto& e : files) paths.push_back(*game_file_path(folder, e.path, kNativePathStyle));
  auto [sender, receiver] = make_ui_event_channel();
  std::atomic<bool> done{false};
  std::thread window([&] {
    while (!done) {
      while (receiver.try_receive()) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    receiver.drain();
  });
  const CheckStatusText status(tr("en", "launcherFileCheckingStatus"), "updates.example.test");
  double t0 = cpu();
  // As the check sends them: a hashed file's two statuses and its progress as one step.
  std::vector<UiEvent> step;
  for (size_t i = 0; i < files.size(); ++i) {
    step.push_back(UiEvent::Status{status(files[i].path)});
    step.push_back(UiEvent::Status{status(files[i].path)});
    step.push_back(UiEvent::Progress{50.0f, 0.0f});
    sender.send_all(step);
  }
  double t1 = cpu();
  platform::FolderFiles io;
  size_t ok = 0;
  for (const auto& p : paths) ok += io.metadata(p).ok();
  double t2 = cpu();
  FileStateCache cache;
  for (size_t i = 0; i < files.size(); ++i) {
    record_file_state(cache, files[i], 1, *files[i].blake3, 1'700'000'000);
  }
  double t3 = cpu();
  done = true;
  window.join();
  std::printf("events %.1f ms (%zu), metadata %.1f ms (%zu), record %.1f ms\n", t1 - t0, 3 * files.size(), t2 - t1,
              ok, t3 - t2);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator set up as the launcher sets it up.
  platform::set_up_allocator();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "manifest") return write_manifest(args[1], args[2], args[3]);
  if (args.size() == 5 && args[0] == "check") return run_check(args[1], args[2], args[3] == "full", args[4]);
  if (args.size() == 2 && args[0] == "cache-phases") return cache_phases(args[1]);
  if (args.size() == 3 && args[0] == "json-phases") return json_phases(args[1], args[2]);
  if (args.size() == 3 && args[0] == "replay-phases") return replay_phases(args[1], args[2]);
  if (args.size() == 4 && args[0] == "quick-phases") return quick_phases(args[1], args[2], args[3]);
  if (args.size() == 2 && args[0] == "workers") {
    std::printf("%u\n", full_check_worker_count(std::stoull(args[1]), platform::processor_count()));
    return 0;
  }
  return usage();
}
