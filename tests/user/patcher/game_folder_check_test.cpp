#include "user/patcher/game_folder_check.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_metadata.hpp"
#include "shared/blake3_digest.hpp"
#include "support/process_runner.hpp"
#include "support/release_builder.hpp"
#include "support/update_context_fixture.hpp"
#include "user/patcher/file_state_cache.hpp"
#include "user/patcher/file_state_cache_preload.hpp"
#include "user/i18n/translation.hpp"
#include "user/config/update_server_list.hpp"
#include "user/patcher/update_source_label.hpp"

namespace launcher {
namespace {

using testing::read_file;
using testing::sha256_hex;
using testing::TempDir;
using testing::write_file;

constexpr int64_t kNow = 1'700'000'000;
constexpr int64_t kFileTime = 1'600'000'000;
constexpr std::string_view kSource = "https://updates.example.test/release";

void set_mtime(const std::filesystem::path& path, int64_t sec, long nsec = 0) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

FileEntry sha_entry(std::string path, std::string_view content) {
  FileEntry e;
  e.path = std::move(path);
  e.size = content.size();
  e.sha256 = sha256_hex(content);
  return e;
}

FileEntry blake_entry(std::string path, std::string_view content) {
  FileEntry e;
  e.path = std::move(path);
  e.size = content.size();
  e.blake3 = blake3_hex(content);
  return e;
}

// A short text per event: "S:<status>", "P:<file percent>/<total percent>", "L:<log>", "?" otherwise.
std::string describe(const UiEvent& e) {
  if (auto s = e.get_if<UiEvent::Status>()) return "S:" + s->text;
  if (auto p = e.get_if<UiEvent::Progress>()) {
    return "P:" + std::to_string(static_cast<int>(p->file_percent)) + "/" +
           std::to_string(static_cast<int>(p->total_percent));
  }
  if (auto l = e.get_if<UiEvent::Log>()) return "L:" + l->text;
  return "?";
}

std::vector<std::string> paths_of(const std::vector<FileEntry>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

class GameFolderCheck : public ::testing::Test {
 protected:
  GameFolderCheck() : fixture_(game_.string(), std::string(kSource), (dir_ / "data").string()) {}

  // Writes a game file with a fixed last-write time.
  void put(const std::string& rel, std::string_view content, int64_t mtime = kFileTime) {
    write_file(game_ / rel, content);
    set_mtime(game_ / rel, mtime);
  }

  Result<std::vector<FileEntry>> check(const Manifest& manifest, bool full_scan, unsigned processors = 8,
                                       FileStateCachePreloadPtr preload = nullptr) {
    CheckOptions options;
    options.clock = [this] { return now_.load(); };
    options.processors = processors;
    options.cache_preload = std::move(preload);
    std::promise<Result<std::vector<FileEntry>>> done;
    auto future = done.get_future();
    auto context = fixture_.context;
    asio::co_spawn(
        fixture_.runtime.io(),
        [&, context]() -> asio::awaitable<void> {
          auto run = check_files(context, manifest, full_scan, options);
          done.set_value(co_await std::move(run));
        },
        [&done](std::exception_ptr failure) {
          if (failure) done.set_exception(failure);
        });
    return future.get();
  }

  Manifest manifest_of(std::vector<FileEntry> files) {
    Manifest m;
    m.version = "1.0";
    m.files = std::move(files);
    return m;
  }

  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : fixture_.collected()) out.push_back(describe(e));
    fixture_.seen.clear();
    return out;
  }

  std::string checking(const std::string& path) {
    const std::string label = update_source_label("ru", kSource, {});
    return "S:" + tr("ru", "launcherFileCheckingStatus", {{"server", label}, {"path", path}});
  }

  std::filesystem::path cache_file() const {
    return dir_ / "data" / "local" / "KorvexLauncher" / "file_state_cache.json";
  }

  FileStateCache saved_cache() const {
    auto parsed = parse_file_state_cache(read_file(cache_file()));
    EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error());
    return parsed.ok() ? *parsed : FileStateCache{};
  }

  void set_cache_setting(bool on) {
    ASSERT_TRUE(fixture_.context->settings->update([on](LauncherSettings& v) { v.cache_in_appdata = on; }).ok());
  }

  // Calls `hook(n)` after the n-th event sent (1-based), on the sending thread.
  void after_each_event(std::function<void(int)> hook) {
    auto count = std::make_shared<std::atomic<int>>(0);
    fixture_.channel.second.set_wake_hook([count, hook = std::move(hook)] { hook(++*count); });
  }

  TempDir dir_;
  std::filesystem::path game_ = dir_ / "game";
  testing::ContextFixture fixture_;
  std::atomic<int64_t> now_{kNow};
};

TEST_F(GameFolderCheck, EmptyManifestGivesNothingAndTouchesNothing) {
  for (bool full : {false, true}) {
    auto r = check(manifest_of({}), full);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(std::filesystem::exists(cache_file()));
  }
}

// One file of each kind: current, missing, of another size, of another content, forced.
struct Folder {
  std::vector<FileEntry> files;
  std::vector<std::string> expected_download;
};

Folder five_kinds(const std::function<void(const std::string&, std::string_view)>& put) {
  Folder f;
  put("current.bin", "current bytes");
  f.files.push_back(blake_entry("current.bin", "current bytes"));
  f.files.push_back(sha_entry("sub\\missing.bin", "missing"));
  put("short.bin", "short");
  f.files.push_back(sha_entry("short.bin", "longer content"));
  put("changed.bin", "XXXXXXX");
  f.files.push_back(blake_entry("changed.bin", "content"));
  put("forced.bin", "forced");
  f.files.push_back(sha_entry("forced.bin", "forced"));
  f.files.back().force = true;
  f.expected_download = {"sub\\missing.bin", "short.bin", "changed.bin", "forced.bin"};
  return f;
}

TEST_F(GameFolderCheck, QuickCheckDecidesEveryKindWithOneStatusPerFile) {
  Folder f = five_kinds([this](const std::string& p, std::string_view c) { put(p, c); });
  auto r = check(manifest_of(f.files), false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(paths_of(*r), f.expected_download);

  const uint64_t bytes = 7 + 14 + 7 + 6;
  EXPECT_EQ(events(), (std::vector<std::string>{
                          checking("current.bin"),
                          "P:20/0",  //
                          checking("sub\\missing.bin"),
                          "P:40/0",  //
                          checking("short.bin"),
                          "P:60/0",  //
                          checking("changed.bin"),
                          "P:80/0",  //
                          checking("forced.bin"),
                          "P:100/0",  //
                          "S:Требуется обновление: 4 файлов (" + std::to_string(bytes) + " B)",
                          "L:К загрузке: 4 файлов, " + std::to_string(bytes) + " B",
                      }));

  // Only the matching file is recorded, with its digest, its time and the check's clock.
  FileStateCache cache = saved_cache();
  ASSERT_EQ(cache.entries.size(), 1u);
  EXPECT_EQ(cache.entries.at("current.bin"),
            (CachedFileState{13, static_cast<uint64_t>(kFileTime), blake3_hex("current bytes"), kNow}));
}

// A release large enough that the quick check reads metadata ahead on several threads and that the
// full check's workers hand their records over in many batches, with the second looks at hashed
// files answered off the check's thread: every kind of file, spread over folders, is still decided
// as a check going file by file decides it, the events keep their order, and the cache ends the same.
TEST_F(GameFolderCheck, ManyFilesAreDecidedAsOneByOne) {
  constexpr int kFiles = 1000;
  enum Kind { kMissing, kOtherSize, kCacheHit, kRecorded, kOtherContent, kForced };
  auto kind_of = [](int i) { return static_cast<Kind>(i % 6); };
  std::vector<FileEntry> files;
  FileStateCache cache;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "d" + std::to_string(i / 40) + (i % 3 ? "/" : "\\") + "f" + std::to_string(i) + ".bin";
    const std::string content = "content of " + std::to_string(i);
    FileEntry entry = i % 2 ? blake_entry(name, content) : sha_entry(name, content);
    const std::string on_disk = "d" + std::to_string(i / 40) + "/f" + std::to_string(i) + ".bin";
    switch (kind_of(i)) {
      case kMissing:
        break;
      case kOtherSize:
        put(on_disk, content + "+");
        break;
      case kCacheHit:  // taken as current by the quick check without being read, whatever it holds
        put(on_disk, std::string(content.size(), '?'));
        cache.entries[name] = CachedFileState{entry.size, static_cast<uint64_t>(kFileTime),
                                              expected_digest(entry).hex, kNow - 5};
        break;
      case kRecorded:  // no cache entry: hashed, current, recorded
        put(on_disk, content);
        break;
      case kOtherContent:
        put(on_disk, std::string(content.size(), '!'));
        break;
      case kForced:
        put(on_disk, content);
        entry.force = true;
        break;
    }
    files.push_back(std::move(entry));
  }

  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full check" : "quick check");
    ASSERT_TRUE(save_file_state_cache(cache_file(), cache).ok());
    auto r = check(manifest_of(files), full);
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<std::string> expected_download;
    for (int i = 0; i < kFiles; ++i) {
      const Kind k = kind_of(i);
      if (k != kRecorded && (k != kCacheHit || full)) expected_download.push_back(files[i].path);
    }
    EXPECT_EQ(paths_of(*r), expected_download);

    // The quick check: each file's status and progress in turn. The full check: a hashed file's
    // two statuses, and one progress per file, the n-th progress saying n files.
    std::vector<std::string> seen = events();
    if (full) {
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.front().rfind("L:Full Check: ", 0), 0u);
      seen.erase(seen.begin());
    }
    std::map<std::string, int> statuses;
    int progress = 0;
    size_t at = 0;
    for (; at < seen.size() && seen[at].rfind("S:Требуется", 0) != 0; ++at) {
      if (seen[at].rfind("P:", 0) == 0) {
        ++progress;
        ASSERT_EQ(seen[at], "P:" + std::to_string(static_cast<int>(check_progress_percent(progress, kFiles))) + "/0");
      } else if (!full) {
        ASSERT_EQ(seen[at], checking(files[progress].path)) << at;
        ++statuses[files[progress].path];
      } else {
        ++statuses[seen[at]];
      }
    }
    EXPECT_EQ(progress, kFiles);
    for (int i = 0; i < kFiles; ++i) {
      const Kind k = kind_of(i);
      const bool hashed = full ? (k == kCacheHit || k == kRecorded || k == kOtherContent) : false;
      EXPECT_EQ(statuses[full ? checking(files[i].path) : files[i].path], hashed ? 2 : 1) << files[i].path;
    }
    ASSERT_EQ(seen.size(), at + 2);
    EXPECT_EQ(seen[at].rfind("S:Требуется обновление: " + std::to_string(expected_download.size()) + " файлов (", 0), 0u);

    FileStateCache after = saved_cache();
    for (int i = 0; i < kFiles; ++i) {
      const Kind k = kind_of(i);
      EXPECT_EQ(after.entries.contains(files[i].path), k == kRecorded || (k == kCacheHit && !full)) << files[i].path;
      if (k == kCacheHit && !full) {
        EXPECT_EQ(after.entries.at(files[i].path), cache.entries.at(files[i].path));
      } else if (k == kRecorded) {
        EXPECT_EQ(after.entries.at(files[i].path).last_seen_unix_sec, static_cast<uint64_t>(kNow));
      }
    }
    std::filesystem::remove(cache_file());
  }
}

TEST_F(GameFolderCheck, FullCheckSendsTwoStatusesPerHashedFile) {
  Folder f = five_kinds([this](const std::string& p, std::string_view c) { put(p, c); });
  auto r = check(manifest_of(f.files), true, 16);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(paths_of(*r), f.expected_download);

  auto seen = events();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "L:Full Check: локальная проверка SHA256 в 5 поток(ов)");
  std::map<std::string, int> statuses;
  int progress = 0;
  for (const auto& e : seen) {
    if (e.rfind("P:", 0) == 0) ++progress;
    for (const auto& file : f.files) {
      if (e == checking(file.path)) ++statuses[file.path];
    }
  }
  EXPECT_EQ(progress, 5);
  EXPECT_EQ(statuses,
            (std::map<std::string, int>{
                {"current.bin", 2}, {"changed.bin", 2}, {"sub\\missing.bin", 1}, {"short.bin", 1}, {"forced.bin", 1}}));
  EXPECT_EQ(seen.back().rfind("L:К загрузке: 4 файлов, ", 0), 0u) << seen.back();
  EXPECT_EQ(seen[seen.size() - 2].rfind("S:Требуется обновление: 4 файлов (", 0), 0u);
  EXPECT_EQ(seen[seen.size() - 3], "P:100/0");
  EXPECT_EQ(saved_cache().entries.size(), 1u);
}

TEST_F(GameFolderCheck, FullCheckKeepsManifestOrderWhateverFinishesFirst) {
  // A large file first and small ones after it: the small ones finish while the large one is hashed.
  std::vector<FileEntry> files;
  put("big.bin", std::string(48u << 20, 'b'));
  files.push_back(blake_entry("big.bin", std::string(48u << 20, 'c')));
  for (int i = 0; i < 12; ++i) {
    const std::string name = "small" + std::to_string(i) + ".bin";
    put(name, "small");
    files.push_back(i % 2 ? blake_entry(name, "other") : sha_entry(name, "other"));
  }
  auto r = check(manifest_of(files), true, 8);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(paths_of(*r), paths_of(files));

  // Which file finished first (its second status) shows whether the order was really mixed.
  std::vector<std::string> finished;
  std::map<std::string, int> seen_count;
  for (const auto& e : events()) {
    for (const auto& file : files) {
      if (e == checking(file.path) && ++seen_count[file.path] == 2) finished.push_back(file.path);
    }
  }
  ASSERT_EQ(finished.size(), files.size());
  if (finished.front() == "big.bin") std::cout << "note: the large file happened to finish first\n";
}

TEST_F(GameFolderCheck, CacheHitSkipsHashingOnlyInTheQuickCheck) {
  // Same size and time as recorded, other bytes: the quick check trusts the entry, the full check
  // hashes the file and downloads it.
  put("a.bin", "AAAA");
  const FileEntry entry = blake_entry("a.bin", "BBBB");
  FileStateCache cache;
  const uint64_t recorded = static_cast<uint64_t>(kNow - 1000);
  cache.entries["a.bin"] = {4, static_cast<uint64_t>(kFileTime), *entry.blake3, recorded};
  cache.entries["gone/from/manifest.bin"] = {1, 1, std::string(64, 'e'), recorded};
  ASSERT_TRUE(save_file_state_cache(cache_file(), cache).ok());

  auto quick = check(manifest_of({entry}), false);
  ASSERT_TRUE(quick.ok()) << quick.error();
  EXPECT_TRUE(quick->empty());
  EXPECT_EQ(events().back(), "S:Все файлы актуальны");
  // The hit renews nothing: the saved entry keeps its time; entries of other paths stay.
  EXPECT_EQ(saved_cache().entries, cache.entries);

  auto full = check(manifest_of({entry}), true);
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(paths_of(*full), std::vector<std::string>{"a.bin"});
  FileStateCache after = saved_cache();
  EXPECT_FALSE(after.entries.contains("a.bin"));
  EXPECT_TRUE(after.entries.contains("gone/from/manifest.bin"));
}

TEST_F(GameFolderCheck, QuickCheckLooksUpAPathAgainAfterItChangedItsEntry) {
  // A path listed twice: its first entry is of another size, so the check forgets the cache entry;
  // the second is of the file's size and digest, and the entry forgotten is no hit for it any more:
  // it is hashed and recorded again. Enough files between them for the lookups to be done ahead.
  constexpr int kFiles = 400;
  const std::string content = "twenty bytes of data";
  put("twice.bin", content);
  const FileEntry current = sha_entry("twice.bin", content);
  FileEntry other_size = current;
  other_size.size = 7;
  FileStateCache cache;
  cache.entries["twice.bin"] = {current.size, static_cast<uint64_t>(kFileTime), current.sha256,
                                static_cast<uint64_t>(kNow - 10)};
  std::vector<FileEntry> files = {sha_entry("first.bin", "F"), other_size};
  put("first.bin", "F");
  for (int i = 0; files.size() + 1 < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    files.push_back(sha_entry(name, name));
    put(name, name);
    cache.entries[name] = {files.back().size, static_cast<uint64_t>(kFileTime), files.back().sha256,
                           static_cast<uint64_t>(kNow - 10)};
  }
  files.push_back(current);
  ASSERT_TRUE(save_file_state_cache(cache_file(), cache).ok());

  // The check holds at its second file long enough for the lookups ahead to end (or not: the
  // outcome is the same).
  after_each_event([](int n) {
    if (n == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  now_ = kNow + 100;
  auto r = check(manifest_of(files), false);
  fixture_.channel.second.set_wake_hook({});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(paths_of(*r), std::vector<std::string>{"twice.bin"});
  const FileStateCache after = saved_cache();
  ASSERT_EQ(after.entries.count("twice.bin"), 1u);
  EXPECT_EQ(after.entries.at("twice.bin").last_seen_unix_sec, static_cast<uint64_t>(kNow + 100));
  EXPECT_EQ(after.entries.size(), cache.entries.size() + 1);  // first.bin recorded
}

TEST_F(GameFolderCheck, CheckThatChangesNothingLeavesTheCacheFileAlone) {
  put("a.bin", "AAAA");
  const FileEntry entry = sha_entry("a.bin", "AAAA");
  // Written compactly, so a rewrite would show.
  const std::string text = R"({"entries":{"a.bin":[4,)" + std::to_string(kFileTime) + R"(,")" + entry.sha256.str() + R"(",)" +
                           std::to_string(kNow - 10) + "]}}";
  write_file(cache_file(), text);
  auto r = check(manifest_of({entry}), false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(read_file(cache_file()), text);

  // A pruned entry is a change: the file is written again.
  now_ = kNow + 5'184'000;
  write_file(cache_file(), R"({"entries":{"a.bin":[4,)" + std::to_string(kFileTime) + R"(,")" + entry.sha256.str() + R"(",)" +
                               std::to_string(kNow) + R"(],"old":[1,1,"x",1]}})");
  ASSERT_TRUE(check(manifest_of({entry}), false).ok());
  FileStateCache after = saved_cache();
  EXPECT_EQ(after.entries.size(), 1u);
  EXPECT_EQ(read_file(cache_file()), file_state_cache_text(after));
}

TEST_F(GameFolderCheck, CacheEntryIsRenewedOnlyByHashing) {
  put("a.bin", "AAAA");
  const FileEntry entry = sha_entry("a.bin", "AAAA");
  FileStateCache cache;
  cache.entries["a.bin"] = {4, static_cast<uint64_t>(kFileTime), entry.sha256, static_cast<uint64_t>(kNow - 10)};
  ASSERT_TRUE(save_file_state_cache(cache_file(), cache).ok());

  // A full check hashes and records the file again with the clock of this check.
  now_ = kNow + 500;
  ASSERT_TRUE(check(manifest_of({entry}), true).ok());
  EXPECT_EQ(saved_cache().entries.at("a.bin").last_seen_unix_sec, static_cast<uint64_t>(kNow + 500));

  // An entry older than 60 days is pruned at load; the file is hashed and recorded again.
  now_ = kNow + 500 + 5'184'001;
  ASSERT_TRUE(check(manifest_of({entry}), false).ok());
  EXPECT_EQ(saved_cache().entries.at("a.bin").last_seen_unix_sec, static_cast<uint64_t>(now_.load()));

  // A new release with another digest: the old entry no longer matches.
  const FileEntry newer = sha_entry("a.bin", "ZZZZ");
  auto r = check(manifest_of({newer}), false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(paths_of(*r), std::vector<std::string>{"a.bin"});
  EXPECT_TRUE(saved_cache().entries.empty());
}

TEST_F(GameFolderCheck, CacheOffReadsAndWritesNoFile) {
  set_cache_setting(false);
  put("a.bin", "AAAA");
  const FileEntry entry = blake_entry("a.bin", "BBBB");
  // An entry that would be a hit if the file were read.
  FileStateCache cache;
  cache.entries["a.bin"] = {4, static_cast<uint64_t>(kFileTime), *entry.blake3, static_cast<uint64_t>(kNow)};
  const std::string text = file_state_cache_text(cache);
  for (bool full : {false, true}) {
    std::filesystem::remove(cache_file());
    auto r = check(manifest_of({entry, blake_entry("b.bin", "B")}), full);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(std::filesystem::exists(cache_file()));

    write_file(cache_file(), text);
    r = check(manifest_of({entry}), full);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(paths_of(*r), std::vector<std::string>{"a.bin"});  // hashed, not taken from the file
    EXPECT_EQ(read_file(cache_file()), text);
  }
}

// Workers that find files far faster than the check decides them wait once they hold a thousand
// records: nothing is lost or reordered while they wait, and a cancel then ends them.
TEST_F(GameFolderCheck, WorkersWaitingForTheCheckLoseNothing) {
  constexpr int kFiles = 20'000;  // missing: each found by one failed look, many times what a worker holds
  std::vector<FileEntry> files;
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    names.push_back("m/" + std::to_string(i));
    files.push_back(sha_entry(names.back(), "x"));
  }
  const Manifest manifest = manifest_of(files);
  // The check stalls at its first event long enough for the workers to fill up.
  bool cancel_at_stall = false;
  auto stall_at_first_event = [&] {
    after_each_event([this, cancel = cancel_at_stall](int n) {
      if (n != 1) return;
      if (cancel) fixture_.context->cancel_requested = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
  };
  stall_at_first_event();

  auto r = check(manifest, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(paths_of(*r), names);
  std::vector<std::string> statuses;
  for (const std::string& e : events()) {
    if (e.rfind("S:", 0) == 0) statuses.push_back(e);
  }
  // One status per file, in the order the workers found them, and the summary.
  ASSERT_EQ(statuses.size(), names.size() + 1);
  statuses.pop_back();
  std::vector<std::string> expected;
  for (const std::string& name : names) expected.push_back(checking(name));
  std::sort(statuses.begin(), statuses.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(statuses, expected);

  cancel_at_stall = true;
  stall_at_first_event();
  r = check(manifest, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), cancelled_message());
  fixture_.context->cancel_requested = false;
  // The stopped workers gave their threads back: another check runs.
  cancel_at_stall = false;
  stall_at_first_event();
  events();
  r = check(manifest_of({files[0]}), true);
  ASSERT_TRUE(r.ok()) << r.error();
}

// The cache read ahead is the one the check decides by, when it read the file the check would read;
// otherwise the check reads the file itself.
TEST_F(GameFolderCheck, CacheReadAheadIsTakenOnlyForTheFileTheCheckReads) {
  put("a.bin", "AAAA");
  const FileEntry entry = blake_entry("a.bin", "BBBB");  // other bytes: only a cache hit finds it current
  FileStateCache hit;
  hit.entries["a.bin"] = {4, static_cast<uint64_t>(kFileTime), *entry.blake3, static_cast<uint64_t>(kNow)};
  const std::string hit_text = file_state_cache_text(hit);
  const std::filesystem::path elsewhere = dir_ / "elsewhere.json";

  struct Case {
    const char* name;
    bool cache_on;                  // the player's setting when the check runs
    bool read_ahead_elsewhere;      // the read-ahead was of another file
    std::string file_when_read;     // the cache file's text when it is read ahead
    std::string file_at_check;      // its text when the check starts
    std::vector<std::string> download;
    bool rewritten;                 // the check writes the cache file
  };
  const std::vector<Case> cases = {
      {"read ahead, then emptied", true, false, hit_text, "{}", {}, false},
      {"read ahead when broken, then mended", true, false, "{broken", hit_text, {"a.bin"}, true},
      {"read ahead of another file", true, true, "{}", hit_text, {}, false},
      {"cache turned off since", false, false, hit_text, hit_text, {"a.bin"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_cache_setting(true);
    write_file(c.read_ahead_elsewhere ? elsewhere : cache_file(), c.file_when_read);
    // One thread: once a job posted after the read-ahead has run, the read has ended.
    asio::thread_pool pool(1);
    auto preload = std::make_shared<FileStateCachePreload>(c.read_ahead_elsewhere ? elsewhere : cache_file(), pool);
    std::promise<void> read;
    asio::post(pool, [&read] { read.set_value(); });
    read.get_future().wait();
    write_file(cache_file(), c.file_at_check);
    set_cache_setting(c.cache_on);

    for (bool full : {false, true}) {
      if (full && c.download.empty()) continue;  // the full check hashes whatever the cache says
      auto r = check(manifest_of({entry}), full, 8, full ? nullptr : preload);
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(paths_of(*r), c.download);
      EXPECT_EQ(read_file(cache_file()) != c.file_at_check, c.rewritten);
      write_file(cache_file(), c.file_at_check);
    }
  }
}

// The full check decides by hashing alone, so it decides its files while the cache is still being
// read, and what it decided then reaches the cache once it arrives: a matching file recorded anew,
// a missing one forgotten, entries of other paths kept.
TEST_F(GameFolderCheck, FullCheckAppliesWhatItDecidedToACacheReadLater) {
  put("a.bin", "AAAA");
  const std::vector<FileEntry> files = {sha_entry("a.bin", "AAAA"), sha_entry("b.bin", "BBBB")};
  FileStateCache cache;
  cache.entries["a.bin"] = {4, static_cast<uint64_t>(kFileTime), files[0].sha256, static_cast<uint64_t>(kNow - 50)};
  cache.entries["b.bin"] = {4, static_cast<uint64_t>(kFileTime), files[1].sha256, static_cast<uint64_t>(kNow - 50)};
  cache.entries["other.bin"] = {1, 1, std::string(64, 'e'), static_cast<uint64_t>(kNow - 50)};
  ASSERT_TRUE(save_file_state_cache(cache_file(), cache).ok());

  // The read waits behind a job that ends once the check has decided both files: the log, a's two
  // statuses and progress, b's status and progress (one worker).
  asio::thread_pool pool(1);
  std::promise<void> gate;
  std::atomic<bool> opened_by_check{false};
  asio::post(pool, [&opened_by_check, opened = gate.get_future()]() mutable {
    // The bound only ends the wait of a check that never gets there.
    opened_by_check = opened.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  });
  auto preload = std::make_shared<FileStateCachePreload>(cache_file(), pool);
  after_each_event([&gate](int n) {
    if (n == 6) gate.set_value();
  });
  auto r = check(manifest_of(files), true, 1, preload);
  fixture_.channel.second.set_wake_hook({});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(opened_by_check);
  EXPECT_EQ(paths_of(*r), std::vector<std::string>{"b.bin"});
  FileStateCache after = saved_cache();
  EXPECT_EQ(after.entries.size(), 2u);
  EXPECT_EQ(after.entries.at("a.bin").last_seen_unix_sec, static_cast<uint64_t>(kNow));
  EXPECT_FALSE(after.entries.contains("b.bin"));
  EXPECT_EQ(after.entries.at("other.bin"), cache.entries.at("other.bin"));
}

TEST_F(GameFolderCheck, CacheIsReadAheadOnlyWhenThePlayerKeepsOne) {
  write_file(cache_file(), "{}");
  auto preload = preload_file_state_cache(*fixture_.context);
  ASSERT_NE(preload, nullptr);
  EXPECT_EQ(preload->path(), cache_file());
  auto read = preload->take();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_TRUE(read->entries.empty());

  set_cache_setting(false);
  EXPECT_EQ(preload_file_state_cache(*fixture_.context), nullptr);
  set_cache_setting(true);
  UpdateContext no_pool;
  no_pool.settings = fixture_.context->settings;
  no_pool.environment = fixture_.context->environment;
  EXPECT_EQ(preload_file_state_cache(no_pool), nullptr);
}

TEST_F(GameFolderCheck, CancelBetweenFilesEndsTheCheckAndKeepsTheCacheFile) {
  put("a.bin", "A");
  put("b.bin", "B");
  const std::vector<FileEntry> files = {sha_entry("a.bin", "A"), sha_entry("b.bin", "B")};
  const std::string before = "{\n  \"entries\": {}\n}";
  write_file(cache_file(), before);

  // Quick check: the cancel arrives after the first file's status and progress.
  after_each_event([this](int n) {
    if (n == 2) fixture_.context->cancel_requested = true;
  });
  auto quick = check(manifest_of(files), false);
  ASSERT_FALSE(quick.ok());
  EXPECT_EQ(quick.error(), "Операция отменена");
  EXPECT_EQ(events(), (std::vector<std::string>{checking("a.bin"), "P:50/0"}));
  EXPECT_EQ(read_file(cache_file()), before);

  // Full check with one worker: the cancel arrives while the first file is hashed.
  fixture_.context->cancel_requested = false;
  after_each_event([this](int n) {
    if (n == 2) fixture_.context->cancel_requested = true;
  });
  auto full = check(manifest_of(files), true, 1);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "Операция отменена");
  EXPECT_EQ(read_file(cache_file()), before);
  fixture_.channel.second.set_wake_hook({});
}

TEST_F(GameFolderCheck, TaskStartedAfterCancelReturnsTheCancelText) {
  put("a.bin", "A");
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  std::promise<std::vector<std::string>> done;
  asio::co_spawn(
      fixture_.runtime.io(),
      [&]() -> asio::awaitable<void> {
        std::vector<std::string> out;
        for (bool cancelled : {true, false}) {
          *cancel = cancelled;
          auto task = check_one_file(sha_entry("a.bin", "A"), game_ / "a.bin", 3, DigestKind::Sha256, cancel,
                                     &fixture_.runtime.blocking());
          auto r = co_await std::move(task);
          out.push_back(r.ok() ? std::to_string(r->index) + " " + r->entry.path + " " + r->digest : r.error());
        }
        done.set_value(std::move(out));
      },
      asio::detached);
  EXPECT_EQ(done.get_future().get(), (std::vector<std::string>{"Операция отменена", "3 a.bin " + sha256_hex("A")}));
}

TEST_F(GameFolderCheck, TimeBefore1970) {
  put("old.bin", "old", -1);  // 1969-12-31 23:59:59
  set_mtime(game_ / "old.bin", -1, 500'000'000);
  const std::string error =
      "Некорректное время изменения " + (game_ / "old.bin").string() + ": second time provided was later than self";
  const FileEntry matching = blake_entry("old.bin", "old");
  const FileEntry other = blake_entry("old.bin", "new");

  auto quick = check(manifest_of({matching}), false);
  ASSERT_FALSE(quick.ok());
  EXPECT_EQ(quick.error(), error);
  quick = check(manifest_of({other}), false);
  ASSERT_FALSE(quick.ok());
  EXPECT_EQ(quick.error(), error);

  // The full check looks at the time only to record a matching file.
  auto full = check(manifest_of({other}), true);
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(paths_of(*full), std::vector<std::string>{"old.bin"});
  full = check(manifest_of({matching}), true);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), error);

  // Half a second after 1970 is second 0, a valid time.
  set_mtime(game_ / "old.bin", 0, 500'000'000);
  ASSERT_TRUE(check(manifest_of({matching}), false).ok());
  EXPECT_EQ(saved_cache().entries.at("old.bin").modified_unix_sec, 0u);
}

TEST_F(GameFolderCheck, FileWrittenWhileHashedIsNeitherTrustedNorRecorded) {
  put("a.bin", "AAAA");
  put("b.bin", "BBBB");
  const std::vector<FileEntry> files = {sha_entry("a.bin", "AAAA"), sha_entry("b.bin", "BBBB")};
  // One worker: events are Log, status a, (a finishes) status a, ... The second status of a file is
  // sent after its digest was computed and before it is decided: change the file right then.
  after_each_event([this](int n) {
    if (n == 3) {
      write_file(game_ / "a.bin", "CCCC");
      set_mtime(game_ / "a.bin", kFileTime + 7);
    }
  });
  auto r = check(manifest_of(files), true, 1);
  fixture_.channel.second.set_wake_hook({});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(paths_of(*r), std::vector<std::string>{"a.bin"});
  FileStateCache cache = saved_cache();
  EXPECT_FALSE(cache.entries.contains("a.bin"));
  EXPECT_TRUE(cache.entries.contains("b.bin"));
  // A later quick check hashes it again and finds the other content.
  auto quick = check(manifest_of(files), false);
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(paths_of(*quick), std::vector<std::string>{"a.bin"});
}

TEST_F(GameFolderCheck, FileThatVanishesWhileCheckedIsMissing) {
  put("a.bin", "AAAA");
  put("b.bin", "BBBB");
  const std::vector<FileEntry> files = {sha_entry("a.bin", "AAAA"), sha_entry("b.bin", "BBBB")};
  after_each_event([this](int n) {
    if (n == 3) std::filesystem::remove(game_ / "a.bin");
  });
  auto r = check(manifest_of(files), true, 1);
  fixture_.channel.second.set_wake_hook({});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(paths_of(*r), std::vector<std::string>{"a.bin"});
  EXPECT_FALSE(saved_cache().entries.contains("a.bin"));
}

TEST_F(GameFolderCheck, DigestRules) {
  put("upper.bin", "up");
  put("none.bin", "no");
  FileEntry upper = sha_entry("upper.bin", "up");
  std::string upper_hex = upper.sha256.str();
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.sha256 = upper_hex;
  FileEntry none = sha_entry("none.bin", "no");
  none.sha256.clear();
  for (bool full : {false, true}) {
    auto r = check(manifest_of({upper, none}), full);
    ASSERT_TRUE(r.ok()) << r.error();
    // Digests compare ignoring letter case; an entry without a digest never matches.
    EXPECT_EQ(paths_of(*r), std::vector<std::string>{"none.bin"});
    // The digest recorded is the one computed, as the hashing writes it.
    EXPECT_EQ(saved_cache().entries.at("upper.bin").sha256, sha256_hex("up"));
    std::filesystem::remove(cache_file());
  }
}

TEST_F(GameFolderCheck, SummaryCountsCompressedEntriesByCompressedSize) {
  FileEntry a = sha_entry("a.bin", std::string(3000, 'a'));
  a.compressed = true;
  a.compressed_size = 100;
  FileEntry b = sha_entry("b.bin", std::string(2000, 'b'));
  b.compressed = true;  // no compressed size: its size counts
  FileEntry c = sha_entry("c.bin", std::string(3000, 'c'));
  c.compressed_size = 5;  // not compressed: its size counts
  auto r = check(manifest_of({a, b, c}), false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(download_size_bytes(*r), 5100u);
  auto seen = events();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], "S:Требуется обновление: 3 файлов (4.98 KB)");
  EXPECT_EQ(seen.back(), "L:К загрузке: 3 файлов, 4.98 KB");
}

TEST_F(GameFolderCheck, FailuresEndTheCheckWithoutSaving) {
  put("a.bin", "A");
  std::filesystem::create_directories(game_ / "dir.bin");
  auto dir = platform::read_file_metadata(game_ / "dir.bin");
  ASSERT_TRUE(dir.ok());
  FileEntry folder;
  folder.path = "dir.bin";
  folder.size = dir->length;
  folder.sha256 = std::string(64, '0');
  FileEntry escaping = sha_entry("../escape.bin", "A");

  struct Case {
    std::vector<FileEntry> files;
    std::string error;
  };
  const Case cases[] = {
      {{sha_entry("a.bin", "A"), escaping}, "путь выходит за пределы каталога игры"},
      {{sha_entry("a.bin", "A"), folder}, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    for (bool full : {false, true}) {
      auto r = check(manifest_of(c.files), full);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_FALSE(std::filesystem::exists(cache_file()));
      for (const auto& e : events()) EXPECT_EQ(e.find("файлов"), std::string::npos) << e;  // no summary
    }
  }
}

// Bytes the process has read through read calls so far ("rchar" of /proc/self/io).
uint64_t process_read_bytes() {
  const std::string io = read_file("/proc/self/io");
  const auto at = io.find("rchar: ");
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

TEST_F(GameFolderCheck, FailedFullCheckStopsHashingItsOtherFiles) {
  // A file that takes many seconds to hash (a sparse one, so it costs no disk) beside an entry whose
  // path is refused: the check fails on the path at once, and the hashing of the large file must end
  // with it instead of reading the file to its end for nothing.
  const uint64_t large = uint64_t{32} << 30;
  {
    std::filesystem::create_directories(game_);
    std::ofstream(game_ / "large.bin").close();
    std::filesystem::resize_file(game_ / "large.bin", large);
  }
  FileEntry entry;
  entry.path = "large.bin";
  entry.size = large;
  entry.blake3 = std::string(64, '0');
  const uint64_t read_before = process_read_bytes();
  auto r = check(manifest_of({entry, sha_entry("../escape.bin", "A")}), true, 4);  // two workers
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "путь выходит за пределы каталога игры");
  // Waits for every job still running on the blocking pool.
  fixture_.runtime.shutdown();
  // What the large file's worker read before it saw the failure: a few blocks, far below the file.
  EXPECT_LT(process_read_bytes() - read_before, large / 8);
}

TEST_F(GameFolderCheck, CacheSaveFailureIsLoggedAndChangesNothingElse) {
  put("a.bin", "A");
  write_file(cache_file().parent_path(), "a file where the cache folder belongs");
  auto r = check(manifest_of({sha_entry("a.bin", "A"), sha_entry("b.bin", "B")}), false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(paths_of(*r), std::vector<std::string>{"b.bin"});
  auto seen = events();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[4].rfind("L:Не удалось сохранить кэш проверки: ", 0), 0u) << seen[4];
  EXPECT_GT(seen[4].size(), std::string("L:Не удалось сохранить кэш проверки: ").size());
  EXPECT_EQ(seen[5], "S:Требуется обновление: 1 файлов (1 B)");
}

}  // namespace
}  // namespace launcher
