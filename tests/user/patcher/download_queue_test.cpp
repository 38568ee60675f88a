#include "user/patcher/download_queue.hpp"

#include <gtest/gtest.h>

#include <future>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <vector>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "support/child_process.hpp"
#include "support/current_dir.hpp"
#include "support/log_lines.hpp"
#include "support/http_test_server.hpp"
#include "support/process_runner.hpp"
#include "support/release_builder.hpp"
#include "support/run_awaitable.hpp"
#include "support/stuck_http_client.hpp"
#include "support/tmpfs_mount.hpp"
#include "support/update_context_fixture.hpp"
#include "user/patcher/install_rounds.hpp"
#include "user/patcher/resumable_download.hpp"
#include "user/patcher/update_source.hpp"
#include "user/runtime/blocking_lane.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// By default a file larger than a transfer keeps in memory: its task holds a download place for all
// of its transfer, so the worker count bounds the tasks.
constexpr uint64_t kLargeFile = uint64_t{4} << 20;

FileEntry entry_named(std::string path, uint64_t size = kLargeFile) {
  FileEntry e;
  e.path = std::move(path);
  e.size = size;
  e.sha256 = std::string(64, 'a');
  return e;
}

FileTaskResult done_result(const FileTask& t) { return FileTaskResult{FileTaskResult::Done{t.entry.path}}; }
FileTaskResult failed_result(const FileTask& t, std::string error) {
  return FileTaskResult{FileTaskResult::Failed{t.entry, std::move(error)}};
}

// A stand-in for the per-file task: it records what it was given and how many ran at once, holds
// for a while on a timer (cancellable, so an aborted task shows), then answers as `decide` says.
struct FakeTasks {
  std::mutex mutex;
  // The answer for a task; `call` counts the tasks of its path so far, from 1.
  std::function<FileTaskResult(const FileTask&, int call)> decide = [](const FileTask& t, int) {
    return done_result(t);
  };
  std::chrono::milliseconds hold{0};
  const std::atomic<bool>* watch_cancel = nullptr;  // when set, a held task that sees it ends as cancelled

  std::map<std::string, int> calls;
  std::vector<FileTask> seen;
  int running = 0;
  int max_running = 0;
  std::map<std::string, int> running_per_target;
  std::map<std::string, int> max_per_target;
  std::atomic<int> aborted{0};
  std::atomic<int> started{0};

  static std::string target(const std::string& path) {
    std::string t = path;
    std::replace(t.begin(), t.end(), '\\', '/');
    return t;
  }
};

// Holds for `fake.hold`; true when the cancel flag that the fake watches was seen. An aborted task
// is counted once and goes on unwinding. The abort shows either as the pending wait ending with
// operation_aborted, or, when it arrived while that wait's completion was already queued, as the
// next co_await throwing at once: both land in the catch.
asio::awaitable<bool> hold_task(std::shared_ptr<FakeTasks> fake) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + fake->hold;
  while (std::chrono::steady_clock::now() < until) {
    if (fake->watch_cancel != nullptr && fake->watch_cancel->load()) co_return true;
    timer.expires_after(10ms);
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const std::system_error&) {
      ++fake->aborted;
      throw;
    }
  }
  co_return false;
}

[[noreturn]] void fail_the_task() { throw std::runtime_error("broken task"); }

struct LeaveTask {
  FakeTasks& fake;
  std::string target;
  ~LeaveTask() {
    std::lock_guard lock(fake.mutex);
    --fake.running;
    --fake.running_per_target[target];
  }
};

// g++ 12 inlines asio's frame allocator (aligned_alloc) and its sized delete into this coroutine and
// then warns falsely that they do not match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<FileTaskResult> fake_task(std::shared_ptr<FakeTasks> fake, FileTask task) {
  int call = 0;
  const std::string target = FakeTasks::target(task.entry.path);
  {
    std::lock_guard lock(fake->mutex);
    call = ++fake->calls[task.entry.path];
    fake->seen.push_back(task);
    fake->max_running = std::max(fake->max_running, ++fake->running);
    fake->max_per_target[target] = std::max(fake->max_per_target[target], ++fake->running_per_target[target]);
  }
  ++fake->started;
  LeaveTask leave{*fake, target};

  if (fake->hold.count() > 0 && co_await hold_task(fake)) {
    co_return FileTaskResult{FileTaskResult::Fatal{cancelled_message()}};
  }
  FileTaskResult result;
  {
    std::lock_guard lock(fake->mutex);
    result = fake->decide(task, call);
  }
  if (auto* thrown = std::get_if<FileTaskResult::Fatal>(&result.value); thrown && thrown->error == "throw") {
    fail_the_task();
  }
  co_return result;
}
#pragma GCC diagnostic pop

asio::awaitable<FileTaskResult> fatal_task(FileTask task) {
  co_return FileTaskResult{FileTaskResult::Fatal{"Ошибка замены файла " + task.entry.path}};
}

class DownloadQueueTest : public ::testing::Test {
 protected:
  DownloadQueueTest() : fixture_((dir_ / "game").string(), "http://127.0.0.1:1/base", (dir_ / "data").string()) {}

  void set_parallel(uint64_t n) {
    LauncherSettings settings;
    settings.language = "ru";
    settings.max_parallel_downloads = n;
    fixture_.context->settings = std::make_shared<SharedSettings>(settings, fixture_.context->environment);
  }

  Status run(std::vector<FileEntry> files, unsigned processors = 4, std::string base_url = {}) {
    Manifest manifest;
    manifest.version = "1.0";
    manifest.base_url = std::move(base_url);
    manifest.files = files;
    DownloadQueueOptions options;
    options.processors = processors;
    auto fake = fake_;
    options.run_task = [fake](FileTask t) { return fake_task(fake, std::move(t)); };
    return testing::run_awaitable(fixture_.runtime.io(),
                                  download_files(std::move(files), fixture_.context, manifest, std::move(options)));
  }

  std::vector<std::string> logs() {
    std::vector<std::string> out;
    for (const auto& e : fixture_.collected()) {
      if (const auto* log = e.get_if<UiEvent::Log>()) out.push_back(log->text);
    }
    return out;
  }
  template <class T>
  size_t count_of() {
    const auto& events = fixture_.collected();
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](const UiEvent& e) { return e.is<T>(); }));
  }

  TempDir dir_;
  testing::ContextFixture fixture_;
  std::shared_ptr<FakeTasks> fake_ = std::make_shared<FakeTasks>();
};

TEST(DownloadQueueRules, WorkerCountFollowsTheSettingAndTheProcessorCap) {
  struct Case {
    uint64_t setting;
    unsigned processors;
    unsigned workers;
  } cases[] = {
      {0, 8, 1},  {1, 0, 1},   {20, 0, 4},  {20, 1, 4},  {20, 4, 4},   {20, 5, 8},   {20, 8, 8},
      {3, 8, 3},  {20, 9, 10}, {20, 12, 10}, {20, 13, 12}, {20, 16, 12}, {20, 17, 14}, {20, 256, 14},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download_worker_count(c.setting, c.processors), c.workers) << c.setting << " / " << c.processors;
  }
}

TEST(DownloadQueueRules, DataBasesComeFromTheManifestAndEveryServerOnce) {
  std::vector<UpdateMirrorEntry> servers = {{"A", "  https://a.example/base//  "},
                                            {"B", "https://a.example/base"},
                                            {"C", " / "},
                                            {"D", "https://d.example"}};
  EXPECT_EQ(build_data_bases("https://cdn.example/data//", servers),
            (std::vector<std::string>{"https://cdn.example/data/", "https://a.example/base/game/data/",
                                      "https://d.example/game/data/"}));
  // An empty base_url, or one of slashes only, gives only the servers' bases.
  EXPECT_EQ(build_data_bases("", servers).size(), 2u);
  EXPECT_EQ(build_data_bases("///", servers).front(), "https://a.example/base/game/data/");
  // base_url is not trimmed: only its trailing slashes go.
  EXPECT_EQ(build_data_bases(" x/", {}), (std::vector<std::string>{" x/"}));
  // A server base equal to the manifest's is not repeated.
  EXPECT_EQ(build_data_bases("https://d.example/game/data", {{"D", "https://d.example"}}),
            (std::vector<std::string>{"https://d.example/game/data/"}));
}

TEST(DownloadQueueRules, TotalBytesCountTheCompressedFormWhereKnown) {
  FileEntry plain = entry_named("a", 100);
  FileEntry packed = entry_named("b", 1000);
  packed.compressed = true;
  packed.compressed_size = 300;
  FileEntry packed_unknown = entry_named("c", 50);
  packed_unknown.compressed = true;
  FileEntry size_only = entry_named("d", 7);
  size_only.compressed_size = 1;  // not compressed: its size counts
  EXPECT_EQ(download_total_bytes({plain, packed, packed_unknown, size_only}), 100u + 300 + 50 + 7);
}

TEST_F(DownloadQueueTest, EmptyListSucceedsWithoutEvents) {
  Status result = run({});
  EXPECT_TRUE(result.ok());
  EXPECT_TRUE(fixture_.collected().empty());
  EXPECT_TRUE(fake_->seen.empty());
}

TEST_F(DownloadQueueTest, AllDoneEndsWithFullProgressAndDone) {
  set_parallel(2);
  Status result = run({entry_named("a"), entry_named("b"), entry_named("c")}, 4, "https://cdn.example/files/");
  ASSERT_TRUE(result.ok()) << result.error();
  const auto& events = fixture_.collected();
  ASSERT_GE(events.size(), 5u);
  const auto& first = events[0].get_if<UiEvent::Progress>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->total_percent, 0);
  const auto* count = events[1].get_if<UiEvent::FilesCount>();
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->done, 0u);
  EXPECT_EQ(count->total, 3u);
  const auto* workers = events[2].get_if<UiEvent::Log>();
  ASSERT_NE(workers, nullptr);
  EXPECT_EQ(workers->text, "Параллельные загрузки: 2");
  const auto* last_progress = events[events.size() - 2].get_if<UiEvent::Progress>();
  ASSERT_NE(last_progress, nullptr);
  EXPECT_EQ(last_progress->file_percent, 100);
  EXPECT_EQ(last_progress->total_percent, 100);
  EXPECT_TRUE(events.back().is<UiEvent::Done>());

  // What every task was given.
  ASSERT_EQ(fake_->seen.size(), 3u);
  const FileTask& task = fake_->seen.front();
  EXPECT_EQ(task.manifest_base_url, "https://cdn.example/files/");
  ASSERT_NE(task.run, nullptr);
  EXPECT_EQ(task.run->total_files, 3u);
  EXPECT_EQ(task.run->language, "ru");
  EXPECT_EQ(task.run->source_label, "127.0.0.1");
  EXPECT_EQ(task.run->game_folder, fs::path((dir_ / "game").string()));
  EXPECT_EQ(*task.run->data_bases, (std::vector<std::string>{"https://cdn.example/files/"}));
  EXPECT_EQ(task.run->progress->snapshot().total_bytes, 3 * kLargeFile);
  // One record for the whole run.
  EXPECT_EQ(fake_->seen[1].run, task.run);
}

TEST_F(DownloadQueueTest, FileIsGivenUpAfterSevenFailedCycles) {
  set_parallel(2);
  fake_->decide = [](const FileTask& t, int call) {
    return t.entry.path == "bad" ? failed_result(t, "сбой " + std::to_string(call)) : done_result(t);
  };
  Status result = run({entry_named("ok1"), entry_named("bad"), entry_named("ok2")});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Не удалось скачать 1 из 3 файлов");
  EXPECT_EQ(fake_->calls["bad"], 7);  // put back 6 times
  EXPECT_EQ(fake_->calls["ok1"], 1);
  auto lines = logs();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "Файл bad больше не ставится в очередь после 6 неудачных циклов: сбой 7");
  EXPECT_EQ(lines[lines.size() - 2], "Итог: не удалось скачать следующие файлы (исчерпаны повторы):");
  EXPECT_EQ(lines.back(), "  bad — сбой 7");
  EXPECT_EQ(count_of<UiEvent::Done>(), 0u);
}

TEST_F(DownloadQueueTest, FileThatRecoversLeavesNoTrace) {
  set_parallel(1);
  fake_->decide = [](const FileTask& t, int call) {
    return t.entry.path == "flaky" && call <= 6 ? failed_result(t, "временно") : done_result(t);
  };
  Status result = run({entry_named("flaky"), entry_named("other")});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(fake_->calls["flaky"], 7);
  for (const auto& line : logs()) {
    EXPECT_EQ(line.find("Итог"), std::string::npos) << line;
    EXPECT_EQ(line.find("больше не ставится"), std::string::npos) << line;
  }
  EXPECT_TRUE(fixture_.collected().back().is<UiEvent::Done>());
}

TEST_F(DownloadQueueTest, GivenUpFilesAreSummarisedByPath) {
  set_parallel(1);
  fake_->decide = [](const FileTask& t, int) {
    return t.entry.path == "ok" ? done_result(t) : failed_result(t, "нет " + t.entry.path);
  };
  Status result = run({entry_named("zeta"), entry_named("ok"), entry_named("alpha")});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Не удалось скачать 2 из 3 файлов");
  auto lines = logs();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "Итог: не удалось скачать следующие файлы (исчерпаны повторы):");
  EXPECT_EQ(lines[lines.size() - 2], "  alpha — нет alpha");
  EXPECT_EQ(lines.back(), "  zeta — нет zeta");
}

TEST_F(DownloadQueueTest, ProblemNoticeIsSentOnceUntilAFileFinishes) {
  set_parallel(1);
  // One task at a time, in queue order: A fails, B fails (only problem files left: notice), A fails
  // (no second notice), B finishes (clears the notice), A fails (notice again), A finishes.
  fake_->decide = [](const FileTask& t, int call) {
    if (t.entry.path == "A") return call <= 3 ? failed_result(t, "ошибка A" + std::to_string(call)) : done_result(t);
    return call == 1 ? failed_result(t, "ошибка B") : done_result(t);
  };
  Status result = run({entry_named("A"), entry_named("B")});
  ASSERT_TRUE(result.ok()) << result.error();
  auto lines = logs();
  std::vector<std::string> notices;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != "В очереди остались только проблемные файлы:") continue;
    std::string block = lines[i];
    for (size_t j = i + 1; j < lines.size() && lines[j].starts_with("  "); ++j) block += "\n" + lines[j];
    notices.push_back(block);
  }
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], "В очереди остались только проблемные файлы:\n  A — ошибка A1\n  B — ошибка B");
  EXPECT_EQ(notices[1], "В очереди остались только проблемные файлы:\n  A — ошибка A3");
}

TEST_F(DownloadQueueTest, EntriesOfOnePathShareTheirCountAndNeverRunTogether) {
  set_parallel(4);
  fake_->hold = 30ms;
  fake_->decide = [](const FileTask& t, int) { return failed_result(t, "всегда"); };
  // Two entries with the same path text share one failure count: 8 cycles give up both.
  Status result = run({entry_named("x"), entry_named("x")});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Не удалось скачать 2 из 2 файлов");
  EXPECT_EQ(fake_->calls["x"], 8);
  EXPECT_EQ(fake_->max_per_target["x"], 1);
}

TEST_F(DownloadQueueTest, TwoSpellingsOfOneFileWaitForEachOther) {
  set_parallel(4);
  fake_->hold = 50ms;
  Status result = run({entry_named("dir/x"), entry_named("dir\\x"), entry_named("y")});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(fake_->max_per_target["dir/x"], 1);
  EXPECT_EQ(fake_->calls["dir\\x"], 1);
  EXPECT_EQ(fake_->max_running, 2);  // "y" ran beside the first, the second spelling waited
}

TEST_F(DownloadQueueTest, ConcurrencyIsBoundedBySettingCapAndFileCount) {
  struct Case {
    uint64_t setting;
    unsigned processors;
    size_t files;
    int expected;
  } cases[] = {{20, 8, 12, 8}, {20, 8, 3, 3}, {0, 8, 4, 1}, {6, 2, 9, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.setting) + "/" + std::to_string(c.processors) + "/" + std::to_string(c.files));
    fake_ = std::make_shared<FakeTasks>();
    fake_->hold = 100ms;
    set_parallel(c.setting);
    std::vector<FileEntry> files;
    for (size_t i = 0; i < c.files; ++i) files.push_back(entry_named("f" + std::to_string(i)));
    Status result = run(files, c.processors);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(fake_->max_running, c.expected);
    EXPECT_EQ(fake_->seen.size(), c.files);
  }
}

// How many stand-ins of the next test download and how many are alive, at most.
struct PlaceCounts {
  std::mutex mutex;
  int downloading = 0;
  int max_downloading = 0;
  int alive = 0;
  int max_alive = 0;
  int started = 0;
};

// A stand-in that downloads for 20 ms, then leaves its place and waits for its install until all
// `files` have started (at most 10 s: without a free place they never would).
asio::awaitable<FileTaskResult> installing_task(std::shared_ptr<PlaceCounts> counts, int files, FileTask task) {
  {
    std::lock_guard lock(counts->mutex);
    ++counts->started;
    counts->max_downloading = std::max(counts->max_downloading, ++counts->downloading);
    counts->max_alive = std::max(counts->max_alive, ++counts->alive);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(20ms);
  co_await timer.async_wait(asio::use_awaitable);
  {
    std::lock_guard lock(counts->mutex);
    --counts->downloading;
  }
  task.download_finished();
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard lock(counts->mutex);
      if (counts->started == files) break;
    }
    if (std::chrono::steady_clock::now() > give_up) break;
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  {
    std::lock_guard lock(counts->mutex);
    --counts->alive;
  }
  co_return done_result(task);
}

// A file whose transfer is over leaves its download place to the next file: no more than the
// worker count download at once (small files and files made of chunks: as many more start ahead of
// their transfers, at most 4, which the run's lane runs at most the worker count at once; files made
// of chunks only while fewer than 8 of them download), the others still end with their own result.
TEST_F(DownloadQueueTest, AFileWaitingForItsInstallLeavesItsPlaceToTheNext) {
  struct Case {
    const char* name;
    uint64_t size;
    bool chunked;
    uint64_t parallel;
    int files;
    int most_downloading;
  } cases[] = {
      {"large files", kLargeFile, false, 2, 6, 2},
      {"small files", 10, false, 2, 6, 4},
      {"large files made of chunks", kLargeFile, true, 2, 6, 4},
      {"small files, many workers", 10, false, 8, 14, 12},
      {"files made of chunks, many workers", kLargeFile, true, 6, 12, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_parallel(c.parallel);
    auto counts = std::make_shared<PlaceCounts>();
    std::vector<FileEntry> files;
    for (int i = 0; i < c.files; ++i) {
      files.push_back(entry_named("f" + std::to_string(i), c.size));
      if (c.chunked) files.back().cas_chunks = {CasChunk{std::string(64, 'b'), "http://127.0.0.1:1/c", c.size / 2}};
    }
    Manifest manifest;
    manifest.files = files;
    DownloadQueueOptions options;
    options.processors = 8;
    const int total = c.files;
    options.run_task = [counts, total](FileTask t) { return installing_task(counts, total, std::move(t)); };
    Status result = testing::run_awaitable(
        fixture_.runtime.io(), download_files(std::move(files), fixture_.context, manifest, std::move(options)));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(counts->max_downloading, c.most_downloading);
    EXPECT_EQ(counts->max_alive, c.files);
  }
  EXPECT_EQ(count_of<UiEvent::Done>(), std::size(cases));
}

// A stand-in that downloads for `hold`, leaves its place and, when its name starts with 'r', downloads
// once more for 20 ms after asking for its place back 10 ms later (as after a digest that did not
// match).
asio::awaitable<FileTaskResult> retrying_task(std::shared_ptr<PlaceCounts> counts, std::chrono::milliseconds hold,
                                              FileTask task) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const bool retries = task.entry.path.starts_with("r");
  for (int transfer = 0; transfer < (retries ? 2 : 1); ++transfer) {
    if (transfer > 0) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
      co_await task.download_again();
    }
    {
      std::lock_guard lock(counts->mutex);
      ++counts->started;
      counts->max_downloading = std::max(counts->max_downloading, ++counts->downloading);
    }
    timer.expires_after(transfer == 0 ? hold : 20ms);
    std::error_code aborted;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, aborted));
    {
      std::lock_guard lock(counts->mutex);
      --counts->downloading;
    }
    if (aborted) throw std::system_error(aborted);
    task.download_finished();
  }
  co_return done_result(task);
}

// A file that downloads once more after it left its place waits for a free one, before the files
// still queued: the places are never more than the bound, also while the others still download.
// Aborted while it waits, it never downloads again.
TEST_F(DownloadQueueTest, AFileThatDownloadsAgainWaitsForAFreePlace) {
  set_parallel(2);
  {
    SCOPED_TRACE("every file retries");
    auto counts = std::make_shared<PlaceCounts>();
    DownloadQueueOptions options;
    options.processors = 8;
    options.run_task = [counts](FileTask t) { return retrying_task(counts, 20ms, std::move(t)); };
    std::vector<FileEntry> files;
    for (int i = 0; i < 6; ++i) files.push_back(entry_named("r" + std::to_string(i)));
    Manifest manifest;
    Status result = testing::run_awaitable(
        fixture_.runtime.io(), download_files(std::move(files), fixture_.context, manifest, std::move(options)));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(counts->started, 12);
    EXPECT_EQ(counts->max_downloading, 2);
  }
  {
    SCOPED_TRACE("cancelled while two wait for their place");
    auto counts = std::make_shared<PlaceCounts>();
    DownloadQueueOptions options;
    options.processors = 8;
    // r0 and r1 leave their places to h2 and h3, which hold them until the cancel.
    options.run_task = [counts](FileTask t) {
      const bool holds = t.entry.path.starts_with("h");
      return retrying_task(counts, holds ? 60s : 20ms, std::move(t));
    };
    std::thread canceller([this, counts] {
      for (;;) {
        {
          std::lock_guard lock(counts->mutex);
          if (counts->started == 4) break;
        }
        std::this_thread::sleep_for(5ms);
      }
      std::this_thread::sleep_for(100ms);  // r0 and r1 ask for their places back meanwhile
      fixture_.context->cancel_requested = true;
    });
    Manifest manifest;
    Status result = testing::run_awaitable(
        fixture_.runtime.io(),
        download_files({entry_named("r0"), entry_named("r1"), entry_named("h2"), entry_named("h3")},
                       fixture_.context, manifest, std::move(options)));
    canceller.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Операция отменена");
    EXPECT_EQ(counts->started, 4);
    EXPECT_EQ(counts->max_downloading, 2);
  }
}

TEST_F(DownloadQueueTest, CancelIsSeenQuicklyAndReportedOnce) {
  set_parallel(2);
  fake_->hold = 60s;  // the tasks never end by themselves: only the queue's own look at the flag ends the run
  std::atomic<std::chrono::steady_clock::rep> cancelled_at{0};
  std::thread canceller([this, &cancelled_at] {
    while (fake_->started.load() < 2) std::this_thread::sleep_for(5ms);
    cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
    fixture_.context->cancel_requested = true;
  });
  Status result = run({entry_named("a"), entry_named("b"), entry_named("c")});
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Операция отменена");
  // The flag is looked at every 200 ms and the tasks are aborted at once; the bound only has to be
  // far below the tasks' 60 s hold, with room for a loaded machine.
  const std::chrono::steady_clock::time_point flagged{std::chrono::steady_clock::duration(cancelled_at.load())};
  EXPECT_LT(ended - flagged, 10s);
  // The cancellation text is the report: the update job turns it into the page's one Cancelled.
  EXPECT_EQ(count_of<UiEvent::Cancelled>(), 0u);
  EXPECT_EQ(count_of<UiEvent::Done>(), 0u);
  EXPECT_EQ(fake_->aborted.load(), 2);
  EXPECT_EQ(fake_->calls.count("c"), 0u);
}

// Whoever notices the flag first, the queue or a task, the run ends the same way: with the
// cancellation text and no event of its own, so the page sees the job's one Cancelled.
TEST_F(DownloadQueueTest, TaskThatStopsForTheCancelFlagEndsTheRunLikeTheQueuesOwnCancel) {
  set_parallel(2);
  fake_->hold = 60s;
  fake_->watch_cancel = &fixture_.context->cancel_requested;
  std::thread canceller([this] {
    while (fake_->started.load() < 2) std::this_thread::sleep_for(5ms);
    fixture_.context->cancel_requested = true;
  });
  Status result = run({entry_named("a"), entry_named("b")});
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Операция отменена");
  EXPECT_EQ(count_of<UiEvent::Cancelled>(), 0u);
  EXPECT_EQ(count_of<UiEvent::Done>(), 0u);
}

// A first install lists files by the hundred thousand: what the run keeps must not grow with the
// number of files or tasks it has been through, only with the tasks still running.
TEST_F(DownloadQueueTest, WhatTheRunHoldsDoesNotGrowWithTheFiles) {
  set_parallel(3);
  std::vector<FileEntry> files;
  for (int i = 0; i < 60; ++i) files.push_back(entry_named("f" + std::to_string(i)));
  fake_->decide = [](const FileTask& t, int call) {
    return call == 1 && t.entry.path == "f7" ? failed_result(t, "сбой") : done_result(t);
  };
  std::vector<DownloadRunFootprint> seen;
  Manifest manifest;
  DownloadQueueOptions options;
  options.processors = 4;
  auto fake = fake_;
  options.run_task = [fake](FileTask t) { return fake_task(fake, std::move(t)); };
  options.on_task_end = [&seen](const DownloadRunFootprint& f) { seen.push_back(f); };
  Status result = testing::run_awaitable(fixture_.runtime.io(),
                                         download_files(std::move(files), fixture_.context, manifest, std::move(options)));
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(seen.size(), 61u);  // one task per file, and one more for the file put back
  for (const auto& f : seen) {
    EXPECT_LE(f.abort_signals, 3u) << "only running tasks keep their abort signal";
  }
  EXPECT_EQ(seen.back().queued_entries, 0u);
  EXPECT_EQ(seen.back().abort_signals, 0u);
}

TEST_F(DownloadQueueTest, CancelBeforeTheStartRunsNothing) {
  fixture_.context->cancel_requested = true;
  Status result = run({entry_named("a")});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Операция отменена");
  EXPECT_TRUE(fake_->seen.empty());
  EXPECT_EQ(count_of<UiEvent::Cancelled>(), 0u);
}

TEST_F(DownloadQueueTest, FatalResultEndsTheRunAndAbortsTheOthers) {
  set_parallel(3);
  fake_->hold = 60s;
  fake_->decide = [](const FileTask& t, int) { return done_result(t); };
  // "fatal" answers at once; the two others hold until they are aborted.
  auto fake = fake_;
  DownloadQueueOptions options;
  options.processors = 4;
  options.run_task = [fake](FileTask t) {
    return t.entry.path == "fatal" ? fatal_task(std::move(t)) : fake_task(fake, std::move(t));
  };
  Manifest manifest;
  std::vector<FileEntry> files = {entry_named("slow1"), entry_named("slow2"), entry_named("fatal"),
                                  entry_named("queued")};
  auto begun = std::chrono::steady_clock::now();
  Status result = testing::run_awaitable(fixture_.runtime.io(),
                                         download_files(files, fixture_.context, manifest, std::move(options)));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Ошибка замены файла fatal");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  EXPECT_EQ(count_of<UiEvent::Done>(), 0u);
  EXPECT_EQ(count_of<UiEvent::Cancelled>(), 0u);
  EXPECT_EQ(fake_->calls.count("queued"), 0u);
  for (int i = 0; i < 500 && fake_->aborted.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fake_->aborted.load(), 2);
}

TEST_F(DownloadQueueTest, TaskThatThrowsEndsTheRunWithItsText) {
  TempDir cwd;
  testing::ScopedCurrentDir in(cwd.path());
  set_parallel(1);
  fake_->decide = [](const FileTask& t, int) {
    return t.entry.path == "b" ? FileTaskResult{FileTaskResult::Fatal{"throw"}} : done_result(t);
  };
  Status result = run({entry_named("a"), entry_named("b"), entry_named("c")});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "broken task");
  EXPECT_EQ(fake_->calls.count("c"), 0u);
  // A task that fails this way is a fault of the program: it is reported like a failing thread.
  EXPECT_NE(testing::read_file(cwd / "panic.txt").find("broken task"), std::string::npos);
}

// A stand-in that writes its file, leaves its place and waits for its install round, as the real
// task does; the test's round is slow, so the cancel lands while the file still waits.
asio::awaitable<FileTaskResult> round_task(fs::path folder, std::shared_ptr<std::atomic<bool>> joined, FileTask task) {
  const fs::path target = folder / task.entry.path;
  const fs::path source = fs::path(target.string() + ".download");
  testing::write_file(source, "new " + task.entry.path);
  task.download_finished();
  *joined = true;
  InstallRequest request{source, target};
  InstallOutcome outcome = co_await task.run->install_rounds->install(std::move(request));
  co_return outcome.status.ok() ? done_result(task) : failed_result(task, outcome.status.error());
}

// A cancel is answered while a round that has taken a file hangs in its flush (a pulled stick): the
// run ends with the cancel text at once. The next run waits for that round before it starts, so it
// never meets a temporary name the round will still rename, and then completes.
TEST_F(DownloadQueueTest, ACancelIsAnsweredWhileARoundHangsAndTheNextRunWaitsForIt) {
  set_parallel(1);
  const fs::path folder = dir_ / "game";
  auto joined = std::make_shared<std::atomic<bool>>(false);
  auto renamed = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  Manifest manifest;
  std::vector<FileEntry> files = {entry_named("slow.pak")};
  manifest.files = files;
  auto options_for = [&] {
    DownloadQueueOptions options;
    options.processors = 4;
    options.run_task = [folder, joined](FileTask t) { return round_task(folder, joined, std::move(t)); };
    options.install_round_steps.after_flushes = [released](const std::vector<fs::path>&) { released.wait(); };
    options.install_round_steps.after_renames = [renamed](const std::vector<fs::path>&) { ++*renamed; };
    return options;
  };
  std::thread canceller([&] {
    while (!joined->load()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(20ms);  // the round has taken the file
    fixture_.context->cancel_requested = true;
  });
  const auto started = std::chrono::steady_clock::now();
  Status result = testing::run_awaitable(fixture_.runtime.io(),
                                         download_files(files, fixture_.context, manifest, options_for()));
  const auto answered = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Операция отменена");
  EXPECT_EQ(renamed->load(), 0) << "the cancel waited for the hanging round";
  EXPECT_LT(answered, 5s);

  // The next run: nothing of it starts while the round hangs.
  fixture_.context->cancel_requested = false;
  *joined = false;
  std::promise<Status> second;
  std::thread next([&] {
    second.set_value(testing::run_awaitable(fixture_.runtime.io(),
                                            download_files(files, fixture_.context, manifest, options_for())));
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(joined->load()) << "the next run started while the old round still hung";
  release->set_value();
  Status again = second.get_future().get();
  next.join();
  EXPECT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(testing::read_file(folder / "slow.pak"), "new slow.pak");
  EXPECT_FALSE(fs::exists(folder / "slow.pak.download"));
}

// Two runs for the same file, the first cancelled while the unpacking of the compressed body it holds
// in memory still waits behind a busy lane (a slow disk). The cancel is answered at once; the next run
// starts only once the first run's task is over, and the unpacking it left in the lane never begins:
// the file ends with the second release's bytes. (Were the old unpacking to run at the second file's
// flush, it would write the old bytes under the temporary name between the check of the file and its
// rename.)
TEST(DownloadQueueRuns, AnUnpackingLeftByACancelledRunNeverTouchesTheNextRunsFile) {
  TempDir dir;
  const fs::path game = dir / "game";
  testing::HttpTestServer server(dir / "srv");
  testing::ContextFixture fixture(game.string(), server.url("/old"), (dir / "user").string());
  LauncherSettings settings;
  settings.max_parallel_downloads = 1;  // lanes of one: the test's job holds the unpacking lane
  fixture.context->settings = std::make_shared<SharedSettings>(settings, fixture.context->environment);
  // Larger than a plain file unpacked in memory, a compressed body that a transfer keeps in memory.
  const std::string old_bytes(kDownloadWriteBufferSize * 2, 'o');
  const std::string new_bytes(kDownloadWriteBufferSize * 2, 'n');
  auto old_manifest =
      read_manifest(testing::write_classic_release(dir / "srv" / "old", {{"a.bin", old_bytes}}).manifest_bytes);
  auto new_manifest =
      read_manifest(testing::write_classic_release(dir / "srv" / "new", {{"a.bin", new_bytes}}).manifest_bytes);
  ASSERT_TRUE(old_manifest.ok() && new_manifest.ok());
  ASSERT_TRUE(old_manifest->files.at(0).compressed);

  std::shared_ptr<BlockingLane> old_unpacking;
  std::promise<void> lane_free;
  std::once_flag freed;
  // Lets the old lane go and returns once the job the old run left in it is over.
  auto free_the_lane = [&] {
    std::call_once(freed, [&] {
      std::promise<void> after;
      old_unpacking->submit([&after] { after.set_value(); });  // a lane of one runs its jobs in turn
      lane_free.set_value();
      after.get_future().wait();
    });
  };
  std::shared_future<void> lane_freed = lane_free.get_future().share();
  // Set by the job that holds the lane once it runs: what waits in the lane from then on is the task's.
  std::atomic<bool> lane_held{false};
  DownloadQueueOptions first;
  first.processors = 4;
  first.on_start = [&](const FileTaskRun& run) {
    old_unpacking = run.unpacking;
    run.unpacking->submit([lane_freed, &lane_held] {
      lane_held = true;
      lane_freed.wait();
    });
  };
  std::thread canceller([&] {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while ((!lane_held.load() || old_unpacking->waiting() == 0) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
    fixture.context->cancel_requested = true;
  });
  const auto started = std::chrono::steady_clock::now();
  Status cancelled = testing::run_awaitable(
      fixture.runtime.io(), download_files(old_manifest->files, fixture.context, *old_manifest, std::move(first)));
  const auto answered = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "Операция отменена");
  EXPECT_LT(answered, 5s);
  ASSERT_EQ(old_unpacking->waiting(), 1U) << "the old unpacking was not left waiting";

  fixture.context->cancel_requested = false;
  set_active_update_url(fixture.context->active_update_url, server.url("/new"));
  std::atomic<bool> second_started{false};
  DownloadQueueOptions second;
  second.processors = 4;
  second.on_start = [&](const FileTaskRun&) { second_started = true; };
  second.install_round_steps.after_flushes = [&](const std::vector<fs::path>&) { free_the_lane(); };
  std::promise<Status> second_result;
  std::thread next([&] {
    second_result.set_value(testing::run_awaitable(
        fixture.runtime.io(), download_files(new_manifest->files, fixture.context, *new_manifest, std::move(second))));
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(second_started.load()) << "the next run started while the old run's task still waited";
  free_the_lane();
  Status done = second_result.get_future().get();
  next.join();
  EXPECT_TRUE(done.ok()) << done.error();
  const std::string installed = testing::read_file(game / "a.bin");
  EXPECT_TRUE(installed == new_bytes) << installed.size() << " bytes, from " << installed.substr(0, 1);
  EXPECT_FALSE(fs::exists(game / "a.bin.download"));
  EXPECT_FALSE(fs::exists(game / "a.bin.download.zst"));
}

// Downloads the release whose manifest is in file args[3] from source args[1] into game folder
// args[0] (per-user folders under args[2]), one file at a time, as the unprivileged user when args[4]
// is "1", after an earlier run of the first args[5] files alone, and prints the outcome: "result
// <error text>" (or "result ok"), "retries <announced retries>", "seconds <the run's time>"; then
// waits until what the run left has settled.
LAUNCHER_CHILD_BODY(DownloadOntoADisk) {
  if (args.at(4) == "1" && !testing::become_unprivileged()) return 2;
  auto manifest = read_manifest(testing::read_file(args.at(3)));
  if (!manifest) return 3;
  testing::ContextFixture fixture(args.at(0), args.at(1), args.at(2));
  LauncherSettings settings;
  settings.max_parallel_downloads = 1;  // a full disk meets a file after the first few are in place
  fixture.context->settings = std::make_shared<SharedSettings>(settings, fixture.context->environment);
  if (const size_t first = std::stoul(args.at(5)); first > 0) {
    std::vector<FileEntry> some(manifest->files.begin(), manifest->files.begin() + static_cast<std::ptrdiff_t>(first));
    Status in = testing::run_awaitable(fixture.runtime.io(), download_files(some, fixture.context, *manifest));
    if (!in.ok()) {
      std::fprintf(stderr, "the first files: %s\n", in.error().c_str());
      return 4;
    }
  }
  const auto started = std::chrono::steady_clock::now();
  Status result = testing::run_awaitable(fixture.runtime.io(),
                                         download_files(manifest->files, fixture.context, *manifest));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  size_t retries = 0;
  for (const auto& e : fixture.collected()) {
    const auto* log = e.get_if<UiEvent::Log>();
    if (log != nullptr && log->text.find("Попытка") != std::string::npos) ++retries;
  }
  std::printf("result %s\nretries %zu\nseconds %.3f\n", result.ok() ? "ok" : result.error().c_str(), retries,
              took.count());
  asio::co_spawn(fixture.runtime.io(), fixture.context->unsettled_work.settled(), asio::use_future).get();
  return 0;
}

// A disk that refuses every write (full, mounted read-only, a folder the player may not write) is no
// passing failure: the run ends at once, without a retry, with one error that names the file and
// says why in the player's words, with the system's text; the files already in place stay, whole.
// From a local folder and from a server (whose small compressed files are unpacked in memory).
TEST(DownloadQueueRuns, ADiskThatRefusesEveryWriteEndsTheRunAtOnce) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  std::vector<testing::ReleaseFile> release_files;
  std::mt19937 random(7);
  for (int i = 0; i < 16; ++i) {
    std::string content(150'000, '\0');
    for (char& c : content) c = static_cast<char>(random());
    release_files.push_back({(i % 2 == 0 ? "data/" : "") + std::string("f") + std::to_string(i) + ".bin", content});
  }
  const auto built = testing::write_classic_release(dir / "srv", release_files);
  testing::write_file(dir / "manifest.json", built.manifest_bytes);
  testing::HttpTestServer server(dir / "srv");
  const std::string root_text = ::geteuid() == 0 ? "1" : "0";

  struct Case {
    const char* what;
    std::string reason;
    std::string system;
  } cases[] = {
      {"full", "на диске с папкой игры нет свободного места", "No space left on device (os error 28)"},
      {"read-only", "папка игры доступна только для чтения", "Read-only file system (os error 30)"},
      {"not writable", "нет прав на запись в папку игры", "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    for (const std::string& source : {(dir / "srv").string(), server.base_url()}) {
      SCOPED_TRACE(std::string(c.what) + " from " + source);
      std::optional<testing::TmpfsMount> disk;
      TempDir folder;
      fs::path game;
      if (std::string(c.what) == "not writable") {
        fs::permissions(folder.path(), fs::perms(0755));
        game = folder / "game";
        fs::create_directories(game);
        fs::permissions(game, fs::perms(0555));
      } else {
        disk.emplace(uint64_t{1} << 20, std::string(c.what) == "read-only");
        if (!disk->mounted()) GTEST_SKIP() << disk->why_not();
        game = disk->path();
      }
      TempDir user;
      fs::permissions(user.path(), fs::perms(0777));
      // On the full disk an earlier run installs the first files, so that files are in place when it
      // fills up whatever the order of the rounds and the writes.
      const size_t installed_first = std::string(c.what) == "full" ? 3 : 0;
      // Retries of every file would take hours: the child is given a minute.
      testing::ProcessOptions within_a_minute;
      within_a_minute.timeout_sec = 60;
      const auto child = testing::run_child(
          "DownloadOntoADisk",
          {game.string(), source, user.path().string(), (dir / "manifest.json").string(),
           std::string(c.what) == "not writable" ? root_text : "0", std::to_string(installed_first)},
          within_a_minute);
      ASSERT_EQ(child.exit_code, 0) << child.err;
      const auto lines = testing::lines_of(child.out);
      ASSERT_EQ(lines.size(), 3U) << child.out;
      const std::string prefix = "result Не удалось записать файл " + game.string() + "/";
      EXPECT_TRUE(lines[0].starts_with(prefix)) << lines[0];
      EXPECT_TRUE(lines[0].ends_with(": " + c.reason + " (" + c.system + ")")) << lines[0];
      EXPECT_EQ(lines[1], "retries 0");
      EXPECT_LT(std::stod(lines[2].substr(8)), 20.0) << "the run waited for something";
      size_t installed = 0;
      for (const auto& f : release_files) {
        if (!fs::exists(game / f.path)) continue;
        ++installed;
        EXPECT_TRUE(testing::read_file(game / f.path) == f.content) << f.path << " is not whole";
      }
      if (std::string(c.what) == "full") {
        EXPECT_GE(installed, installed_first) << "files in place before the disk was full went";
        EXPECT_LT(installed, release_files.size());
      } else {
        EXPECT_EQ(installed, 0U);
      }
    }
  }
}

// A transfer that cannot be stopped (a write to a disk that hangs) outlives its run: the run ends
// with the cancel, the job context then gets another update client (as the controller gives it one
// for the next job), and only then does the transfer go on. The client it runs on stays alive
// until the transfer and its task are over.
TEST(DownloadQueueClient, ATransferLeftByAnEndedRunKeepsItsClientWhenTheContextGetsANewOne) {
  TempDir dir;
  testing::ContextFixture fixture((dir / "game").string(), "http://127.0.0.1:1/base", (dir / "user").string());
  auto stuck = std::make_shared<testing::StuckTransfers>();
  std::weak_ptr<http::HttpClient> first = fixture.context->update_http_client =
      std::make_shared<testing::StuckHttpClient>(fixture.runtime.blocking(), stuck);
  std::thread canceller([&] {
    stuck->entered.wait();
    fixture.context->cancel_requested = true;
  });
  std::vector<FileEntry> files = {entry_named("stuck.bin")};
  Manifest manifest;
  manifest.files = files;
  Status result = testing::run_awaitable(fixture.runtime.io(), download_files(files, fixture.context, manifest));
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Операция отменена");

  fixture.context->update_http_client =
      std::make_shared<testing::StuckHttpClient>(fixture.runtime.blocking(), std::make_shared<testing::StuckTransfers>());
  EXPECT_FALSE(first.expired()) << "the transfer runs on a client nobody holds";
  stuck->release.open();
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!first.expired() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(first.expired()) << "the ended task never let its client go";
}

// The real per-file tasks against a server that holds every answer for a while: the server sees
// no more transfers at once than the worker count, and no more than there are files.
TEST(DownloadQueueServer, ServerSeesAtMostTheWorkerCountAtOnce) {
  TempDir dir;
  std::vector<testing::ReleaseFile> release_files;
  for (int i = 0; i < 10; ++i) release_files.push_back({"f" + std::to_string(i) + ".bin", std::string(2000, 'a' + i)});
  testing::HttpTestServer server(dir / "srv");
  testing::ReleaseOptions release_options;
  release_options.compress = false;
  auto built = testing::write_classic_release(dir / "srv", release_files, release_options);
  auto manifest = read_manifest(built.manifest_bytes);
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  for (const auto& f : release_files) {
    testing::PathFault slow;
    slow.delay = 150ms;
    server.set_fault("/game/" + f.path, slow);
  }

  // min(setting, processor cap, files): each of the three in turn is the smallest.
  struct Case {
    uint64_t setting;
    unsigned processors;
    size_t files;
    size_t expected;
  } cases[] = {{3, 8, 10, 3}, {20, 4, 10, 4}, {20, 8, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.setting) + "/" + std::to_string(c.processors) + "/" + std::to_string(c.files));
    TempDir data;
    testing::ContextFixture fixture((data / "game").string(), server.base_url(), (data / "user").string());
    LauncherSettings settings;
    settings.max_parallel_downloads = c.setting;
    fixture.context->settings = std::make_shared<SharedSettings>(settings, fixture.context->environment);
    server.reset_max_in_flight();
    std::vector<FileEntry> files(manifest->files.begin(), manifest->files.begin() + static_cast<long>(c.files));
    DownloadQueueOptions options;
    options.processors = c.processors;
    Status result = testing::run_awaitable(fixture.runtime.io(),
                                           download_files(files, fixture.context, *manifest, std::move(options)));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(server.max_in_flight(), c.expected);
    for (size_t i = 0; i < c.files; ++i) {
      EXPECT_EQ(testing::read_file(data / "game" / release_files[i].path), release_files[i].content);
    }
  }
}

}  // namespace
}  // namespace launcher
