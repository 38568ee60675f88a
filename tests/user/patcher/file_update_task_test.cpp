#include "user/patcher/file_update_task.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "shared/blake3_digest.hpp"
#include "shared/os_error.hpp"
#include "support/fuse_mount.hpp"
#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/process_runner.hpp"
#include "support/release_builder.hpp"
#include "support/run_awaitable.hpp"
#include "platform/file_install.hpp"
#include "support/update_context_fixture.hpp"
#include "user/patcher/download_temp_names.hpp"
#include "user/runtime/logging.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::noise;
using testing::PathFault;
using testing::read_file;
using testing::ReleaseFile;
using testing::TempDir;
using testing::write_file;

// Bytes that compress, with a pattern that shows a misplaced slice.
std::string content_of(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed + i / 97) % 26);
  return s;
}

// A zstd frame with a content checksum whose checksum is wrong: it unpacks to the end and then fails.
std::string frame_with_bad_checksum(const std::string& plain) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  size_t n = ZSTD_compress2(cctx, out.data(), out.size(), plain.data(), plain.size());
  ZSTD_freeCCtx(cctx);
  out.resize(n);
  out.back() = static_cast<char>(out.back() ^ 0x5A);
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

std::vector<std::string> names_below(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) names.push_back(e.path().lexically_relative(folder).generic_string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class FileUpdateTaskTest : public ::testing::Test {
 protected:
  FileUpdateTaskTest()
      : server_(dir_ / "srv"), fixture_(game_.string(), server_.base_url(), (dir_ / "user").string()) {
    fixture_.context->backoff = BackoffTiming{0.001, [] { return 0.5; }};
  }

  // Publishes `files` on the server (classic layout) and returns the manifest's entries.
  std::vector<FileEntry> publish(const std::vector<ReleaseFile>& files, testing::ReleaseOptions options = {}) {
    options.server_url = server_.base_url();
    auto built = testing::write_classic_release(dir_ / "srv", files, options);
    auto manifest = read_manifest(built.manifest_bytes);
    EXPECT_TRUE(manifest.ok()) << manifest.error();
    return manifest.ok() ? manifest->files : std::vector<FileEntry>{};
  }

  FileEntry publish_one(const std::string& path, const std::string& content, bool compress) {
    testing::ReleaseOptions options;
    options.compress = compress;
    return publish({{path, content}}, options).at(0);
  }

  FileTaskResult update(const FileEntry& entry, std::string manifest_base_url = {}) {
    if (!run_) {
      auto run = std::make_shared<FileTaskRun>();
      run->job = fixture_.context;
      run->client = fixture_.context->update_http_client;
      run->game_folder = run_folder_.empty() ? game_ : run_folder_;
      run->language = "ru";
      run->source_label = "Тест";
      run->total_files = 3;
      run->progress = make_download_progress(entry.size);
      run->finished_files = std::make_shared<std::atomic<uint32_t>>(1);
      run->data_bases = std::make_shared<const std::vector<std::string>>(data_bases_);
      run->install_rounds = std::make_shared<InstallRounds>(fixture_.runtime.blocking());
      run_ = run;
    }
    FileTask task{entry, std::move(manifest_base_url), run_};
    return testing::run_awaitable(fixture_.runtime.io(), update_one_file(std::move(task)));
  }

  std::vector<std::string> logs() {
    std::vector<std::string> out;
    for (const auto& e : fixture_.collected()) {
      if (const auto* log = e.get_if<UiEvent::Log>()) out.push_back(log->text);
    }
    return out;
  }
  size_t logs_containing(std::string_view part) {
    auto lines = logs();
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
  }
  size_t requests_for(const std::string& path) const { return server_.requests_for(path).size(); }

  TempDir dir_;
  fs::path game_ = dir_ / "game";
  HttpTestServer server_;
  std::unique_ptr<HttpTestServer> mirror_;  // before the fixture: its client lets go of the servers first
  testing::ContextFixture fixture_;
  std::vector<std::string> data_bases_;
  fs::path run_folder_;  // the run's game folder when not game_
  std::shared_ptr<FileTaskRun> run_;
};

const FileTaskResult::Failed& as_failed(const FileTaskResult& r) {
  const auto* f = std::get_if<FileTaskResult::Failed>(&r.value);
  if (f == nullptr) throw std::logic_error("not Failed");
  return *f;
}
std::string fatal_text(const FileTaskResult& r) {
  const auto* f = std::get_if<FileTaskResult::Fatal>(&r.value);
  return f ? f->error : "(not fatal)";
}
bool is_done(const FileTaskResult& r) { return std::holds_alternative<FileTaskResult::Done>(r.value); }

TEST(FileTaskNames, TemporaryNamesAndCompressedUrl) {
  EXPECT_EQ(temp_download_path("/g/data/a.pak"), fs::path("/g/data/a.pak.download"));
  EXPECT_EQ(compressed_temp_download_path("/g/data/a.pak"), fs::path("/g/data/a.pak.download.zst"));
  EXPECT_EQ(temp_download_path("/g/\xFF.bin"), fs::path("/g/download.tmp"));
  EXPECT_EQ(compressed_temp_download_path("/g/\xFF.bin"), fs::path("/g/download.tmp.zst"));
  // A file that is itself called download.tmp still gets a name of its own.
  EXPECT_EQ(temp_download_path("/g/download.tmp"), fs::path("/g/download.tmp.download"));
  EXPECT_EQ(with_zst_suffix("https://h/game/a.pak"), "https://h/game/a.pak.zst");
  EXPECT_EQ(with_zst_suffix("https://h/game/a.pak.zst"), "https://h/game/a.pak.zst");
  EXPECT_EQ(with_zst_suffix("https://h/game/a.pak.zst  "), "https://h/game/a.pak.zst  ");
  EXPECT_EQ(with_zst_suffix("https://h/game/a.pak.ZST"), "https://h/game/a.pak.ZST.zst");
}

TEST(FileTaskBackoff, WaitsDoubleUpToThirtySecondsWithJitter) {
  const std::vector<int64_t> nominal = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (unsigned n = 1; n <= 7; ++n) {
    EXPECT_EQ(file_retry_delay(BackoffTiming{1.0, [] { return 0.5; }}, n).count(), nominal[n - 1]) << n;
    EXPECT_EQ(file_retry_delay(BackoffTiming{1.0, [] { return 0.0; }}, n).count(), nominal[n - 1] * 3 / 4) << n;
    EXPECT_LE(file_retry_delay(BackoffTiming{1.0, [] { return 0.999; }}, n).count(), nominal[n - 1] * 5 / 4) << n;
  }
}

TEST(FileTaskMode, NewFilesAreExecutableOnlyForProgramsAndTheGameClient) {
  EXPECT_TRUE(new_file_is_executable("/g/bin/game", "/g/bin/game", "data"));
  EXPECT_TRUE(new_file_is_executable("/g/bin/tool", "/g/bin/game", "\x7F" "ELF"));
  EXPECT_TRUE(new_file_is_executable("/g/run.sh", "", "#!/b"));
  EXPECT_FALSE(new_file_is_executable("/g/data.pak", "/g/bin/game", "PK\x03\x04"));
  EXPECT_FALSE(new_file_is_executable("/g/data.pak", "", ""));
}

TEST_F(FileUpdateTaskTest, InstallsPlainAndCompressedFiles) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    run_.reset();
    fixture_.seen.clear();
    server_.clear_requests();
    const std::string path = compress ? "data\\packed.pak" : "data\\plain.pak";
    const std::string content = content_of(300'000, compress ? 1 : 2);
    FileEntry entry = publish_one(path, content, compress);
    FileTaskResult result = update(entry);
    ASSERT_TRUE(is_done(result)) << fatal_text(result);
    EXPECT_EQ(std::get<FileTaskResult::Done>(result.value).path, path);

    const fs::path target = game_ / "data" / (compress ? "packed.pak" : "plain.pak");
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_FALSE(fs::exists(temp_download_path(target)));
    EXPECT_FALSE(fs::exists(compressed_temp_download_path(target)));
    const std::string served = compress ? "/game/data/packed.pak" : "/game/data/plain.pak";
    EXPECT_EQ(requests_for(served), compress ? 0u : 1u);
    EXPECT_EQ(requests_for(served + ".zst"), compress ? 1u : 0u);

    const auto& events = fixture_.collected();
    ASSERT_GE(events.size(), 3u);
    const auto* started = events.front().get_if<UiEvent::FileStarted>();
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->path, path);
    EXPECT_EQ(started->server, "Тест");
    const auto* status = events[1].get_if<UiEvent::Status>();
    if (compress) {
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(status->text, "Распаковка с Тест: " + path + "...");
    } else {
      EXPECT_EQ(status, nullptr);
    }
    const auto* file_done = events[events.size() - 2].get_if<UiEvent::FileDone>();
    ASSERT_NE(file_done, nullptr);
    EXPECT_EQ(file_done->path, path);
    const auto* count = events.back().get_if<UiEvent::FilesCount>();
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->done, 2u);  // one more than the counter held
    EXPECT_EQ(count->total, 3u);
  }
}

TEST_F(FileUpdateTaskTest, CompressedFormFailures) {
  const std::string content = content_of(200'000, 3);
  const std::string plain_zst = testing::zstd_compress(content);
  struct Case {
    const char* name;
    PathFault zst_fault;
    bool installed;
    size_t zst_requests;
    size_t plain_requests;
    const char* log_part;
  };
  PathFault not_found;
  not_found.status = 404;
  PathFault html;  // an error page of exactly the compressed size
  html.body = "<html>" + std::string(plain_zst.size() - 13, ' ') + "</html>";
  PathFault bad_checksum;
  bad_checksum.body = frame_with_bad_checksum(content);
  const Case cases[] = {
      {"404: the plain form, without unpacking", not_found, true, 1, 1,
       "Сжатый файл не найден, используем обычный: big.pak"},
      {"an HTML page: retried, never the plain form", html, false, 8, 0, "Попытка 7/8"},
      {"a checksum error: the plain form", bad_checksum, true, 1, 1, "на CDN не является валидным zstd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_.reset();
    fixture_.seen.clear();
    server_.clear_requests();
    fs::remove_all(game_);
    FileEntry entry = publish_one("big.pak", content, true);
    if (c.zst_fault.body) entry.compressed_size = c.zst_fault.body->size();  // the manifest names that body's size
    server_.clear_faults();
    server_.set_fault("/game/big.pak.zst", c.zst_fault);

    FileTaskResult result = update(entry);
    EXPECT_EQ(is_done(result), c.installed) << fatal_text(result);
    if (c.installed) {
      EXPECT_EQ(read_file(game_ / "big.pak"), content);
    } else {
      EXPECT_EQ(as_failed(result).error, "Скачанный файл не является zstd (возможно устаревший кэш CDN, повтор…)");
    }
    EXPECT_EQ(requests_for("/game/big.pak.zst"), c.zst_requests);
    EXPECT_EQ(requests_for("/game/big.pak"), c.plain_requests);
    EXPECT_EQ(logs_containing(c.log_part), 1u);
    // Nothing but the installed file is left.
    EXPECT_EQ(names_below(game_), c.installed ? std::vector<std::string>{"big.pak"} : std::vector<std::string>{});
  }
  server_.clear_faults();
}

// Without a compressed_size the ".zst" download has no exact size to check (its digest decides),
// while the unpacking is still bounded by the entry's plain size.
TEST_F(FileUpdateTaskTest, CompressedEntryWithoutItsCompressedSize) {
  const std::string content = content_of(200'000, 14);
  struct Case {
    const char* name;
    std::optional<std::string> zst_body;  // none: the published ".zst" form
    size_t plain_requests;
    const char* log_part;  // a log line that must be sent once, or none
  };
  const Case cases[] = {
      {"a good copy is unpacked", std::nullopt, 0, nullptr},
      {"a copy that unpacks past the entry's size: stopped there, then the plain form",
       testing::zstd_compress(content + std::string(8 << 20, '\0')), 1,
       "(Ошибка распаковки Zstd: распакованные данные больше ожидаемых 200000 байт), пробуем версию без .zst…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_.reset();
    fixture_.seen.clear();
    server_.clear_requests();
    server_.clear_faults();
    fs::remove_all(game_);
    FileEntry entry = publish_one("nosize.pak", content, true);
    entry.compressed_size.reset();
    if (c.zst_body) {
      PathFault bomb;
      bomb.body = *c.zst_body;
      server_.set_fault("/game/nosize.pak.zst", bomb);
    }

    FileTaskResult result = update(entry);
    ASSERT_TRUE(is_done(result)) << fatal_text(result);
    EXPECT_EQ(read_file(game_ / "nosize.pak"), content);
    EXPECT_EQ(requests_for("/game/nosize.pak.zst"), 1u);
    EXPECT_EQ(server_.requests_for("/game/nosize.pak.zst").at(0).header("Range"), "");
    EXPECT_EQ(requests_for("/game/nosize.pak"), c.plain_requests);
    if (c.log_part) {
      EXPECT_EQ(logs_containing(c.log_part), 1u);
    }
    EXPECT_EQ(names_below(game_), std::vector<std::string>{"nosize.pak"});
  }
  server_.clear_faults();
}

TEST_F(FileUpdateTaskTest, CheckSumErrorLogsTheCdnLineWithTheDecoderText) {
  const std::string content = content_of(50'000, 4);
  FileEntry entry = publish_one("x.bin", content, true);
  PathFault bad;
  bad.body = frame_with_bad_checksum(content);
  server_.set_fault("/game/x.bin.zst", bad);
  entry.compressed_size = bad.body->size();
  ASSERT_TRUE(is_done(update(entry)));
  auto lines = logs();
  auto it = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Файл «x.bin»"); });
  ASSERT_NE(it, lines.end());
  EXPECT_NE(it->find("checksum"), std::string::npos) << *it;
  EXPECT_TRUE(it->ends_with("), пробуем версию без .zst…")) << *it;
}

TEST_F(FileUpdateTaskTest, RetriesBackOffAndTheLastAttemptResumes) {
  const std::string content = content_of(2000, 5);
  FileEntry entry = publish_one("r.bin", content, false);
  PathFault cut;  // every answer breaks off after 100 bytes
  cut.cut_after = 100;
  server_.set_fault("/game/r.bin", cut);
  std::atomic<int> backoffs{0};
  fixture_.context->backoff = BackoffTiming{0.02, [&] {
                                              // The wait after the 7th failure: let the 8th attempt through.
                                              if (++backoffs == 7) server_.clear_faults();
                                              return 0.5;
                                            }};
  const BackoffTiming shown{0.02, [] { return 0.5; }};
  auto begun = std::chrono::steady_clock::now();
  FileTaskResult result = update(entry);
  auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_TRUE(is_done(result)) << fatal_text(result);
  EXPECT_EQ(read_file(game_ / "r.bin"), content);

  std::vector<std::string> retries;
  for (const auto& line : logs()) {
    if (line.find("Попытка") != std::string::npos) retries.push_back(line);
  }
  ASSERT_EQ(retries.size(), 7u);
  for (unsigned n = 1; n <= 7; ++n) {
    EXPECT_TRUE(retries[n - 1].starts_with("Ошибка r.bin: ")) << retries[n - 1];
    EXPECT_TRUE(retries[n - 1].ends_with(fmt::format(". Попытка {}/8, повтор через {:.1f}s", n,
                                                     static_cast<double>(file_retry_delay(shown, n).count()) / 1000.0)))
        << retries[n - 1];
  }
  // 20, 40, 80, 160, 320, 600 and 600 ms were waited.
  EXPECT_GE(took, 1820ms);
  auto requests = server_.requests_for("/game/r.bin");
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_EQ(requests[0].header("Range"), "");
  EXPECT_EQ(requests[1].header("Range"), "bytes=100-");
  EXPECT_EQ(requests[7].header("Range"), "bytes=700-");
}

// A file leaves its download place when its transfer is over, before it is verified, and takes a
// place again before it downloads once more after a digest that did not match.
TEST_F(FileUpdateTaskTest, AFileLeavesItsPlaceAfterEachTransferAndTakesItAgainToRetry) {
  FileEntry entry = publish_one("retried.bin", content_of(3000, 6), true);
  entry.blake3 = blake3_hex("something else");
  update(entry);  // builds the run
  std::vector<std::string> places;
  FileTask task{entry, {}, run_};
  task.download_finished = [&] { places.push_back("left " + std::to_string(requests_for("/game/retried.bin.zst"))); };
  task.download_again = [&]() -> asio::awaitable<void> {
    places.push_back("taken " + std::to_string(requests_for("/game/retried.bin.zst")));
    co_return;
  };
  server_.clear_requests();
  FileTaskResult result = testing::run_awaitable(fixture_.runtime.io(), update_one_file(std::move(task)));
  EXPECT_EQ(as_failed(result).error, "ошибка хеша (SHA256) после 8 попыток");
  std::vector<std::string> expected;
  for (int i = 1; i <= 8; ++i) {
    if (i > 1) expected.push_back("taken " + std::to_string(i - 1));
    expected.push_back("left " + std::to_string(i));
  }
  EXPECT_EQ(places, expected);
}

// A compressed body small enough to be kept in memory but too large to be unpacked in its
// transfer's job waits for its unpacking in its place: the next file may not take it while the
// body still lies in memory.
TEST_F(FileUpdateTaskTest, ACompressedBodyKeptInMemoryKeepsItsPlaceUntilItIsUnpacked) {
  const std::string content = content_of(3 << 20, 12);
  FileEntry entry = publish_one("level.pak", content, true);
  ASSERT_LT(*entry.compressed_size, uint64_t{1} << 20);  // kept in memory, not unpacked with its transfer
  ASSERT_TRUE(is_done(update(entry)));  // builds the run
  fs::remove(game_ / "level.pak");
  std::vector<uint64_t> unpacked_when_left;
  FileTask task{entry, {}, run_};
  task.download_finished = [&] {
    std::error_code ec;
    unpacked_when_left.push_back(fs::file_size(game_ / "level.pak.download", ec));
  };
  FileTaskResult result = testing::run_awaitable(fixture_.runtime.io(), update_one_file(std::move(task)));
  ASSERT_TRUE(is_done(result)) << fatal_text(result);
  EXPECT_EQ(unpacked_when_left, std::vector<uint64_t>{content.size()});
  EXPECT_EQ(read_file(game_ / "level.pak"), content);
}

TEST_F(FileUpdateTaskTest, ContentThatNeverMatchesIsTriedEightTimes) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    run_.reset();
    fixture_.seen.clear();
    server_.clear_requests();
    FileEntry entry = publish_one("wrong.bin", content_of(10'000, 6), compress);
    entry.blake3 = blake3_hex("something else");
    FileTaskResult result = update(entry);
    EXPECT_EQ(as_failed(result).error, "ошибка хеша (SHA256) после 8 попыток");
    EXPECT_EQ(as_failed(result).entry.path, "wrong.bin");
    EXPECT_EQ(requests_for(compress ? "/game/wrong.bin.zst" : "/game/wrong.bin"), 8u);
    EXPECT_EQ(logs_containing("Ошибка хеша wrong.bin: повтор..."), 8u);
    EXPECT_EQ(logs_containing("Попытка"), 0u);
    EXPECT_EQ(names_below(game_), std::vector<std::string>{});
    // Each failed attempt's bytes were taken back from the run's count.
    EXPECT_EQ(run_->progress->snapshot().downloaded_bytes, 0u);
  }
}

TEST_F(FileUpdateTaskTest, CancelBeforeAnAttemptRemovesTheTemporaryFiles) {
  FileEntry entry = publish_one("c.bin", content_of(5000, 7), true);
  write_file(game_ / "c.bin.download", "partial");
  write_file(game_ / "c.bin.download.zst", "partial");
  fixture_.context->cancel_requested = true;
  FileTaskResult result = update(entry);
  EXPECT_EQ(fatal_text(result), "Операция отменена");
  EXPECT_EQ(names_below(game_), std::vector<std::string>{});
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FileUpdateTaskTest, CancelDuringATransferEndsTheTaskAndRemovesWhatArrived) {
  FileEntry entry = publish_one("s.bin", content_of(400'000, 8), false);
  PathFault stall;
  stall.stall_after = 50'000;
  stall.stall_for = 30s;
  server_.set_fault("/game/s.bin", stall);
  std::thread canceller([this] {
    while (server_.requests_for("/game/s.bin").empty()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
    fixture_.context->cancel_requested = true;
  });
  auto begun = std::chrono::steady_clock::now();
  FileTaskResult result = update(entry);
  canceller.join();
  EXPECT_EQ(fatal_text(result), "Операция отменена");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  EXPECT_EQ(names_below(game_), std::vector<std::string>{});
  EXPECT_EQ(logs_containing("Попытка"), 0u);  // no retry is announced for a cancel
}

TEST_F(FileUpdateTaskTest, InstallReplacesByRenameAndKeepsTheModeBits) {
  const std::string content = content_of(4000, 9);
  FileEntry entry = publish_one("bin/tool", content, false);
  write_file(game_ / "bin" / "tool", "old content");
  fs::permissions(game_ / "bin" / "tool", fs::perms(0750));
  const ino_t old_inode = inode_of(game_ / "bin" / "tool");
  ASSERT_TRUE(is_done(update(entry)));
  EXPECT_EQ(read_file(game_ / "bin" / "tool"), content);
  EXPECT_EQ(mode_of(game_ / "bin" / "tool"), 0750u);
  EXPECT_NE(inode_of(game_ / "bin" / "tool"), old_inode);  // a new file took the name; the old was not written
}

TEST_F(FileUpdateTaskTest, NewFilesGetFixedModes) {
  fixture_.context->config.game.game_exe = "bin\\client";
  struct Case {
    const char* path;
    std::string content;
    mode_t mode;
  } cases[] = {
      {"bin/client", "not a program by its look", 0755},
      {"bin/helper", std::string("\x7F" "ELF", 4) + content_of(100, 1), 0755},
      {"start.sh", "#!/bin/sh\necho\n", 0755},
      {"data/a.pak", content_of(100, 2), 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    run_.reset();
    FileEntry entry = publish_one(c.path, c.content, false);
    ASSERT_TRUE(is_done(update(entry)));
    EXPECT_EQ(mode_of(game_ / c.path), c.mode);
  }
}

// A file system that keeps no Unix modes (FAT, exFAT, FUSE without mode changes) takes every file
// with the bits it gives: each file is installed, and the run says so once, naming the first file.
TEST_F(FileUpdateTaskTest, AFileSystemWithoutModesTakesTheFilesWithItsOwnBits) {
  const std::vector<FileEntry> entries = publish({{"data/a.pak", content_of(3000, 1)}, {"data/b.pak", "b"}});
  const std::string refusal = os_error_text(ENOSYS);
  {
    testing::LogCapture log({logging::kLauncher});
    update(entries[0]);  // builds the run
    run_->install_steps.take_install_mode = [&](const fs::path&, const fs::path&, uint32_t) {
      return Result<platform::ModeTaken>(platform::ModeTaken{refusal});
    };
    for (const FileEntry& entry : entries) EXPECT_TRUE(is_done(update(entry))) << entry.path;
    EXPECT_EQ(read_file(game_ / "data" / "b.pak"), "b");
    const std::vector<std::string> lines = log.messages();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find((game_ / "data" / "a.pak").string()), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(refusal), std::string::npos) << lines[0];
  }

  // The same on a real one: a FAT image through fusefat, whose mode changes answer ENOSYS.
  testing::FuseMount fat(testing::FuseKind::FatImage);
  if (!fat.mounted()) GTEST_SKIP() << fat.why_not();
  run_.reset();
  run_folder_ = fat.path();
  testing::LogCapture log({logging::kLauncher});
  for (const FileEntry& entry : entries) EXPECT_TRUE(is_done(update(entry))) << entry.path;
  EXPECT_EQ(read_file(fat / "data" / "a.pak"), content_of(3000, 1));
  EXPECT_EQ(names_below(fat.path()), (std::vector<std::string>{"data/a.pak", "data/b.pak"}));
  EXPECT_EQ(log.messages().size(), 1u) << ::testing::PrintToString(log.messages());
}

// On a file system that refuses every mode change but keeps the bits a file is made with (bindfs
// --chmod-deny), each file is made with the bits it is to have: a replaced executable stays one,
// whichever way its content arrives (plain, a small compressed body unpacked from memory, a large one
// from its compressed file), and a new game client is executable.
TEST_F(FileUpdateTaskTest, AFileSystemThatRefusesModeChangesKeepsTheTargetsBits) {
  testing::FuseMount mount(testing::FuseKind::NoModeChange);
  if (!mount.mounted()) GTEST_SKIP() << mount.why_not();
  const mode_t umask_before = ::umask(022);
  fixture_.context->config.game.game_exe = "bin\\client";
  std::string large(3u << 20, '\0');
  std::mt19937 random(7);
  for (char& c : large) c = static_cast<char>(random());
  struct Case {
    const char* path;
    std::string content;
    bool compress;
    mode_t old_mode;  // 0: no file there before
    mode_t mode;
  } cases[] = {
      {"bin/tool", content_of(4000, 1), false, 0755, 0755},
      {"bin/small", content_of(3000, 2), true, 0750, 0750},
      {"bin/large", large, true, 0755, 0755},
      {"bin/client", content_of(100, 3), false, 0, 0755},
  };
  run_folder_ = mount.path();
  fs::create_directory(mount / "bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    run_.reset();
    FileEntry entry = publish_one(c.path, c.content, c.compress);
    const fs::path target = mount / c.path;
    if (c.old_mode != 0) {
      const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, c.old_mode);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "old", 3), 3);
      ::close(fd);
      ASSERT_EQ(mode_of(target), c.old_mode) << "bindfs keeps the bits a file is made with";
      ASSERT_NE(::chmod(target.c_str(), 0600), 0) << "bindfs refuses a mode change";
    }
    ASSERT_TRUE(is_done(update(entry)));
    EXPECT_EQ(read_file(target), c.content);
    EXPECT_EQ(mode_of(target), c.mode);
  }
  ::umask(umask_before);
}

// A blocking step of the install that ends abnormally is that step's error: the task ends with the
// step's fatal text, not as a broken task, and the verified file stays for the next run.
TEST_F(FileUpdateTaskTest, InstallStepsThatThrowGiveTheirFatalTexts) {
  const std::string content = content_of(3000, 4);
  FileEntry entry = publish_one("data/i.pak", content, false);
  const fs::path target = game_ / "data" / "i.pak";
  const fs::path result = temp_download_path(target);
  update(entry);  // builds the run
  run_->install_steps.look_at_target = [](const fs::path&) -> Result<std::optional<platform::InstallTarget>> {
    throw std::runtime_error("stat упал");
  };
  FileTaskResult exists = update(entry);
  EXPECT_EQ(fatal_text(exists), "Ошибка проверки существования " + target.string() + ": stat упал");

  fs::remove(target);
  run_->install_steps.look_at_target = {};
  InstallRoundSteps breaking;
  breaking.rename = [](const fs::path&, const fs::path&) -> Status { throw std::runtime_error("rename упал"); };
  run_->install_rounds = std::make_shared<InstallRounds>(fixture_.runtime.blocking(), breaking);
  FileTaskResult installed = update(entry);
  EXPECT_EQ(fatal_text(installed),
            "Ошибка замены файла " + result.string() + " -> " + target.string() + ": rename упал");
  EXPECT_EQ(read_file(result), content);
  EXPECT_FALSE(fs::exists(target));
}

// A file put in folders the release brings counts as installed only once each new folder's entry in
// its parent is on disk too (else a power cut could take the whole folder though the file was done).
TEST_F(FileUpdateTaskTest, TheFoldersMadeForANewFileAreFlushedInTheirParents) {
  testing::ReleaseOptions compressed;
  compressed.compress = true;
  const std::vector<FileEntry> entries = publish({{"top.bin", "t"}, {"maps/north/x.pak", content_of(2000, 7)}}, compressed);
  auto by_path = [&](const std::string& path) {
    return *std::find_if(entries.begin(), entries.end(), [&](const FileEntry& e) { return e.path == path; });
  };
  const FileEntry entry = by_path("maps/north/x.pak");
  update(by_path("top.bin"));  // builds the run
  std::vector<fs::path> flushed;
  std::mutex mutex;
  InstallRoundSteps recording;
  recording.flush_folder = [&](const fs::path& folder) {
    std::lock_guard lock(mutex);
    flushed.push_back(folder);
    return platform::flush_folder(folder);
  };
  run_->install_rounds = std::make_shared<InstallRounds>(fixture_.runtime.blocking(), recording);
  FileTaskResult result = update(entry);
  ASSERT_TRUE(std::holds_alternative<FileTaskResult::Done>(result.value));
  for (const fs::path& folder : {game_ / "maps" / "north", game_ / "maps", game_}) {
    EXPECT_NE(std::find(flushed.begin(), flushed.end(), folder), flushed.end()) << folder;
  }
  EXPECT_EQ(names_below(game_ / "maps"), std::vector<std::string>{"north/x.pak"});
}

// A small compressed body is unpacked from memory: a file of a few KiB is written in one go, one
// that unpacks to more than the transfer's buffer is streamed into its file; neither leaves a
// compressed temporary file behind.
TEST_F(FileUpdateTaskTest, CompressedBodiesHeldInMemoryAreUnpackedIntoTheirFiles) {
  testing::ReleaseOptions compressed;
  compressed.compress = true;
  const std::string small = content_of(5000, 3);
  const std::string large = std::string(3u << 20, 'a') + "end";
  const std::vector<FileEntry> entries = publish({{"small.bin", small}, {"large.txt", large}}, compressed);
  for (const FileEntry& entry : entries) {
    SCOPED_TRACE(entry.path);
    FileTaskResult result = update(entry);
    ASSERT_TRUE(std::holds_alternative<FileTaskResult::Done>(result.value));
  }
  EXPECT_EQ(read_file(game_ / "small.bin"), small);
  EXPECT_EQ(read_file(game_ / "large.txt"), large);
  EXPECT_EQ(names_below(game_), (std::vector<std::string>{"large.txt", "small.bin"}));
}

// A small compressed body cut off on its way: what arrived goes to the compressed temporary file and
// the next attempt continues it with a range; the plain temporary file that the first attempt made
// while the server answered is written by the next one, and nothing but the file is left.
TEST_F(FileUpdateTaskTest, CutSmallCompressedBodyIsContinuedAndLeavesOnlyTheFile) {
  const std::string content = noise(60'000, 9);  // about 30,000 bytes compressed
  FileEntry entry = publish_one("cut.bin", content, true);
  PathFault cut;
  cut.cut_after = 1'000;
  server_.set_fault("/game/cut.bin.zst", cut);
  fixture_.context->backoff = BackoffTiming{0.01, [&] {
                                              server_.clear_faults();
                                              return 0.5;
                                            }};
  FileTaskResult result = update(entry);
  ASSERT_TRUE(is_done(result)) << fatal_text(result);
  EXPECT_EQ(read_file(game_ / "cut.bin"), content);
  auto requests = server_.requests_for("/game/cut.bin.zst");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Range"), "");
  EXPECT_TRUE(requests[1].header("Range").starts_with("bytes=")) << requests[1].header("Range");
  EXPECT_EQ(names_below(game_), std::vector<std::string>{"cut.bin"});
}

// A server without the compressed form: the plain form cut off on its way is continued by the next
// attempt, which asks for the compressed form again first; that ask must leave what arrived alone.
TEST_F(FileUpdateTaskTest, PlainFormCutOffAfterAMissingCompressedFormIsContinued) {
  const std::string content = noise(5'000, 4);
  FileEntry entry = publish_one("fallback.bin", content, true);
  PathFault not_found;
  not_found.status = 404;
  PathFault cut;
  cut.cut_after = 1'000;
  server_.set_fault("/game/fallback.bin.zst", not_found);
  server_.set_fault("/game/fallback.bin", cut);
  fixture_.context->backoff = BackoffTiming{0.01, [&] {
                                              server_.clear_faults();
                                              server_.set_fault("/game/fallback.bin.zst", not_found);
                                              return 0.5;
                                            }};
  FileTaskResult result = update(entry);
  ASSERT_TRUE(is_done(result)) << fatal_text(result);
  EXPECT_EQ(read_file(game_ / "fallback.bin"), content);
  EXPECT_EQ(requests_for("/game/fallback.bin.zst"), 2u);
  auto requests = server_.requests_for("/game/fallback.bin");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Range"), "");
  EXPECT_EQ(requests[1].header("Range"), "bytes=1000-");
  EXPECT_EQ(names_below(game_), std::vector<std::string>{"fallback.bin"});
  server_.clear_faults();
}

// No digest could verify the file: it is given up at once, like a file that never matches, and
// nothing is fetched or written for it.
TEST_F(FileUpdateTaskTest, EntryWithoutAUsableDigestIsGivenUpWithoutAFetch) {
  FileEntry entry = publish_one("u.bin", "content", false);
  entry.blake3 = "abc";
  entry.sha256 = std::string(64, 'a');  // not the one in use
  FileTaskResult result = update(entry);
  EXPECT_EQ(as_failed(result).error,
            "Некорректная контрольная сумма файла 'u.bin' в манифесте: blake3 должен быть 64-символьной hex-строкой");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(names_below(game_), std::vector<std::string>{});
}

TEST_F(FileUpdateTaskTest, RefusedPathIsFatal) {
  FileEntry entry;
  entry.path = "..\\outside.bin";
  entry.size = 1;
  entry.blake3 = blake3_hex("x");
  FileTaskResult result = update(entry);
  EXPECT_EQ(fatal_text(result), "путь выходит за пределы каталога игры");
  EXPECT_TRUE(fixture_.collected().front().is<UiEvent::FileStarted>());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FileUpdateTaskTest, ChunkedFileFailsOverToADataBaseAndCountsEachByteOnce) {
  testing::ReleaseOptions options;
  options.chunked = true;
  options.chunk_size = 40'000;
  const std::string content = content_of(100'000, 10);  // three chunks
  FileEntry entry = publish({{"chunked.pak", content}}, options).at(0);
  ASSERT_EQ(entry.cas_chunks.size(), 3u);
  uint64_t compressed_total = 0;
  for (const auto& c : entry.cas_chunks) compressed_total += *c.zsize;
  // The last chunk's own location breaks off after some bytes; a mirror holds the same objects.
  mirror_ = std::make_unique<HttpTestServer>(dir_ / "srv" / "game" / "data");
  const std::string& last = entry.cas_chunks[2].hash;
  PathFault cut;
  cut.cut_after = 100;
  server_.set_fault("/game/data/" + last.substr(0, 2) + "/" + last + ".zst", cut);
  data_bases_ = {mirror_->base_url() + "/"};

  ASSERT_TRUE(is_done(update(entry)));
  EXPECT_EQ(read_file(game_ / "chunked.pak"), content);
  EXPECT_EQ(logs_containing("Чанк " + last.substr(0, 12) + ": ошибка с зеркала, переключаюсь на следующее…"), 1u);
  // The broken candidate's 100 bytes were taken back, the two chunks before it stayed counted.
  EXPECT_EQ(run_->progress->snapshot().downloaded_bytes, compressed_total);
  EXPECT_EQ(names_below(game_), std::vector<std::string>{"chunked.pak"});
}

// A chunked entry that is not marked compressed has one temporary name; its chunks' compressed forms
// go to a scratch file of their own beside it, which the task's clean-ups must remove too.
TEST_F(FileUpdateTaskTest, ChunkedEntryWithOneTemporaryNameLeavesNoScratchBehind) {
  testing::ReleaseOptions options;
  options.compress = false;
  options.chunked = true;
  options.chunk_size = 40'000;
  const std::string content = content_of(100'000, 15);
  FileEntry entry = publish({{"one.pak", content}}, options).at(0);
  ASSERT_FALSE(entry.compressed);
  ASSERT_EQ(entry.cas_chunks.size(), 3u);
  const fs::path target = game_ / "one.pak";
  const fs::path scratch = fs::path(temp_download_path(target)) += ".zst";

  // Cancelled before an attempt: a scratch file left by an earlier run goes with the rest.
  write_file(temp_download_path(target), "partial");
  write_file(scratch, "partial chunk");
  fixture_.context->cancel_requested = true;
  EXPECT_EQ(fatal_text(update(entry)), "Операция отменена");
  EXPECT_EQ(names_below(game_), std::vector<std::string>{});
  fixture_.context->cancel_requested = false;

  // Given up: the second chunk's only location always breaks off, leaving part of it in the scratch
  // file after every attempt.
  const std::string& second = entry.cas_chunks[1].hash;
  PathFault cut;
  cut.cut_after = 100;
  server_.set_fault("/game/data/" + second.substr(0, 2) + "/" + second + ".zst", cut);
  run_.reset();
  FileTaskResult result = update(entry);
  EXPECT_EQ(as_failed(result).entry.path, "one.pak");
  EXPECT_EQ(names_below(game_), std::vector<std::string>{});
  server_.clear_faults();
}

class LocalSourceTest : public FileUpdateTaskTest {
 protected:
  LocalSourceTest() { set_active_update_url(fixture_.context->active_update_url, (dir_ / "srv").string()); }
};

TEST_F(LocalSourceTest, CopiesTheCompressedFormWhenTheFolderHasOne) {
  const std::string content = content_of(700'000, 11);
  FileEntry entry = publish_one("data\\l.pak", content, true);
  // The plain copy in the folder is stale: only the ".zst" form gives the right content.
  write_file(dir_ / "srv" / "game" / "data" / "l.pak", "stale");
  FileTaskResult result = update(entry);
  ASSERT_TRUE(is_done(result)) << fatal_text(result);
  EXPECT_EQ(read_file(game_ / "data" / "l.pak"), content);
  EXPECT_EQ(names_below(game_), std::vector<std::string>{"data/l.pak"});
  EXPECT_TRUE(server_.requests().empty());
  // A local copy counts its bytes straight into the run.
  EXPECT_EQ(run_->progress->snapshot().downloaded_bytes, *entry.compressed_size);
}

TEST_F(LocalSourceTest, PlainFilesAndBlankOverrides) {
  struct Case {
    const char* name;
    bool compressed_entry;
    bool remove_zst;
    std::optional<std::string> url_override;
  } cases[] = {
      {"compressed entry, only the plain file", true, true, std::nullopt},
      {"plain entry", false, false, std::nullopt},
      {"blank override counts as none", false, false, std::string("  ")},
      {"override naming the file", false, false, std::string("game/p.bin")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_.reset();
    fs::remove_all(game_);
    const std::string content = content_of(20'000, 12);
    FileEntry entry = publish_one("p.bin", content, true);
    if (c.remove_zst) fs::remove(dir_ / "srv" / "game" / "p.bin.zst");
    entry.compressed = c.compressed_entry;
    entry.url_override = c.url_override;
    FileTaskResult result = update(entry);
    ASSERT_TRUE(is_done(result)) << fatal_text(result);
    EXPECT_EQ(read_file(game_ / "p.bin"), content);
    EXPECT_EQ(names_below(game_), std::vector<std::string>{"p.bin"});
  }
}

TEST_F(LocalSourceTest, BadCompressedCopyFailsWithoutAFallback) {
  const std::string content = content_of(30'000, 13);
  FileEntry entry = publish_one("z.bin", content, true);
  write_file(dir_ / "srv" / "game" / "z.bin.zst", frame_with_bad_checksum(content));
  FileTaskResult result = update(entry);
  const std::string& error = as_failed(result).error;
  EXPECT_TRUE(error.starts_with("файл «z.bin» не является валидным zstd: Ошибка распаковки Zstd: ")) << error;
  EXPECT_EQ(logs_containing("Файл «z.bin» на CDN не является валидным zstd"), 8u);
  EXPECT_EQ(names_below(game_), std::vector<std::string>{});
}

// The copy is forced to disk before it is verified. Here the temporary name leads to a device that
// takes writes but no sync: every attempt fails with the system's text and is retried; the copy
// never reaches verification (which would see an empty file and blame the digest).
TEST_F(LocalSourceTest, CopyThatCannotBeForcedToDiskFailsTheAttempt) {
  FileEntry entry = publish_one("s.bin", "sync me", false);
  fs::create_directories(game_);
  fs::create_symlink("/dev/null", temp_download_path(game_ / "s.bin"));
  FileTaskResult result = update(entry);
  ASSERT_TRUE(std::holds_alternative<FileTaskResult::Failed>(result.value)) << fatal_text(result);
  EXPECT_NE(as_failed(result).error.find("Invalid argument (os error 22)"), std::string::npos)
      << as_failed(result).error;
  EXPECT_EQ(logs_containing("Попытка"), 7u);
  EXPECT_EQ(logs_containing("Ошибка хеша"), 0u);
  EXPECT_FALSE(fs::exists(game_ / "s.bin"));
}

TEST_F(LocalSourceTest, MissingSourceFileFailsEveryAttempt) {
  FileEntry entry = publish_one("m.bin", "abc", false);
  fs::remove(dir_ / "srv" / "game" / "m.bin");
  FileTaskResult result = update(entry);
  const std::string& error = as_failed(result).error;
  EXPECT_TRUE(error.starts_with("Ошибка чтения локального файла ")) << error;
  EXPECT_NE(error.find("No such file or directory (os error 2)"), std::string::npos) << error;
  EXPECT_EQ(logs_containing("Попытка"), 7u);
}

}  // namespace
}  // namespace launcher

namespace launcher {
namespace {

// A release that lists the running program itself: the headless engine (a copy of
// tests/support/download_release_main.cpp in the game folder) replaces its own file while it runs
// and still completes the run.
TEST(FileUpdateRunningExecutable, ReplacesTheRunningProgramAndKeepsRunning) {
  TempDir dir;
  const fs::path game = dir / "game";
  const fs::path program = game / "engine";
  fs::create_directories(game);
  fs::copy_file(DOWNLOAD_RELEASE_BINARY, program);
  fs::permissions(program, fs::perms(0755));
  const std::string released = read_file(program) + std::string("\nnew build\n");

  HttpTestServer server(dir / "srv");
  testing::ReleaseOptions options;
  options.server_url = server.base_url();
  testing::write_classic_release(dir / "srv", {{"engine", released}, {"data.bin", content_of(5000, 1)}}, options);

  auto out = testing::run_process({program.string(), game.string(), server.base_url(), (dir / "user").string()});
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  EXPECT_NE(out.out.find("done"), std::string::npos);
  EXPECT_TRUE(read_file(program) == released);
  EXPECT_EQ(mode_of(program), 0755u);
  EXPECT_EQ(names_below(game), (std::vector<std::string>{"data.bin", "engine"}));
}

}  // namespace
}  // namespace launcher
