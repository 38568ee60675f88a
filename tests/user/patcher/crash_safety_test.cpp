// An update run that is killed (SIGKILL) at any moment leaves every game file whole, old or new, and
// the next run completes. The run is a process of its own (tests/support/download_release_main.cpp)
// against a loopback server; it is killed after short delays spread over a whole run, and while the
// server holds a transfer in the middle.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <random>
#include <cctype>
#include <thread>

#include "support/http_test_server.hpp"
#include "support/process_runner.hpp"
#include "support/release_builder.hpp"

extern char** environ;

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::ReleaseFile;
using testing::TempDir;
using testing::write_file;

std::string content_of(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 random(seed);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (random() % 7 == 0 ? random() % 26 : i % 26));
  return s;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every regular file below a folder: relative path → content.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) files[e.path().lexically_relative(folder).generic_string()] = read_file(e.path());
  }
  return files;
}

// The temporary names a download may leave beside a game file: "x.download", "x.download.zst" and
// the chunk parts "x.download.zst.c{i}.plain".
bool is_temporary_name(std::string_view path) {
  if (path.ends_with(".plain")) {  // a chunk part: "{scratch}.c{i}.plain"
    path.remove_suffix(6);
    size_t digits = 0;
    while (digits < path.size() && std::isdigit(static_cast<unsigned char>(path[path.size() - 1 - digits]))) ++digits;
    if (digits == 0 || !path.substr(0, path.size() - digits).ends_with(".c")) return false;
    path.remove_suffix(digits + 2);
  }
  if (path.ends_with(".zst")) path.remove_suffix(4);
  return path.ends_with(".download");
}

bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// "{folder}/{hh}/{64 hex digits}.zst": a chunk object of the data folder.
bool is_chunk_object(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder)) return false;
  path.remove_prefix(folder.size());
  return path.size() == 2 + 1 + 64 + 4 && is_hex(path.substr(0, 2)) && path[2] == '/' && is_hex(path.substr(3, 64)) &&
         path.ends_with(".zst");
}

// One run of the engine in a child process.
class EngineRun {
 public:
  // `extra_env` ("NAME=value") is added to this process's environment for the run.
  EngineRun(const fs::path& game, const std::string& source, const fs::path& user, const fs::path& cwd,
            const fs::path& output, const std::vector<std::string>& extra_env = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {DOWNLOAD_RELEASE_BINARY, game.string(), source, user.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_texts(extra_env);
    for (char** e = environ; *e != nullptr; ++e) env_texts.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, DOWNLOAD_RELEASE_BINARY, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
  }
  ~EngineRun() {
    if (pid_ > 0 && !reaped_) kill_now();
  }
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;

  bool started() const { return pid_ > 0; }
  // True when the process has ended (and was reaped).
  bool ended() {
    if (reaped_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return reaped_;
  }
  void kill_now() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Waits for the end, at most `limit`; -2 when it did not end in time (then it is killed).
  int wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended()) {
      if (std::chrono::steady_clock::now() > until) {
        kill_now();
        return -2;
      }
      std::this_thread::sleep_for(2ms);
    }
    return exit_code_;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_code_ = -1;
};

class CrashSafetyTest : public ::testing::Test {
 protected:
  CrashSafetyTest() {
    old_files_ = {
        {"bin/run", content_of(300'000, 1)},
        {"data/a.pak", content_of(2'000'000, 2)},
        {"data/same.txt", content_of(40'000, 3)},
        {"keep/old-only.dat", content_of(10'000, 4)},  // not in the release: left alone
    };
    new_files_ = {
        {"bin/run", content_of(310'000, 11)},
        {"data/a.pak", content_of(2'100'000, 12)},
        {"data/same.txt", content_of(40'000, 3)},
        {"data/b/new.pak", content_of(1'500'000, 14)},
        {"data/small.cfg", "one=1\n"},
    };
  }

  // The game folder as the old release left it.
  void install_old() {
    fs::remove_all(game_);
    for (const auto& f : old_files_) write_file(game_ / f.path, f.content);
    fs::permissions(game_ / "bin/run", fs::perms(0755));
    fs::remove_all(user_);
    fs::remove_all(cwd_);
    fs::create_directories(cwd_);
  }

  const std::string* old_content(const std::string& path) const {
    for (const auto& f : old_files_) {
      if (f.path == path) return &f.content;
    }
    return nullptr;
  }
  const std::string* new_content(const std::string& path) const {
    for (const auto& f : new_files_) {
      if (f.path == path) return &f.content;
    }
    return nullptr;
  }

  // What a killed run may leave: whole old or new files, temporary names, nothing anywhere else.
  void expect_only_whole_files(const std::string& when) {
    SCOPED_TRACE(when);
    for (const auto& [path, content] : snapshot(game_)) {
      const std::string* before = old_content(path);
      const std::string* after = new_content(path);
      if (before == nullptr && after == nullptr) {
        EXPECT_TRUE(is_temporary_name(path)) << "unexpected file " << path;
        ++temporaries_seen_;
        continue;
      }
      const bool whole = (before != nullptr && content == *before) || (after != nullptr && content == *after);
      EXPECT_TRUE(whole) << path << " holds " << content.size() << " bytes that are neither release";
    }
    EXPECT_EQ(mode_of(game_ / "bin/run"), 0755u);
    expect_nothing_else_written();
  }

  // Outside the game folder only the chunk cache may have been written.
  void expect_nothing_else_written() {
    EXPECT_TRUE(snapshot(cwd_).empty());
    for (const auto& [path, content] : snapshot(user_)) {
      EXPECT_TRUE(path.starts_with("local/KorvexLauncher/cas/") && path.ends_with(".zst")) << path;
    }
    EXPECT_EQ(snapshot(dir_ / "srv"), served_);
  }

  void expect_new_release(const std::string& when) {
    SCOPED_TRACE(when);
    auto files = snapshot(game_);
    std::map<std::string, std::string> expected;
    for (const auto& f : new_files_) expected[f.path] = f.content;
    expected["keep/old-only.dat"] = *old_content("keep/old-only.dat");
    EXPECT_EQ(files.size(), expected.size());
    for (const auto& [path, content] : expected) {
      auto it = files.find(path);
      ASSERT_NE(it, files.end()) << path;
      EXPECT_TRUE(it->second == content) << path << " differs from the release";
    }
    EXPECT_EQ(mode_of(game_ / "bin/run"), 0755u);
    EXPECT_EQ(mode_of(game_ / "data/b/new.pak"), 0644u);
    expect_nothing_else_written();
  }

  int run_to_end(const std::string& source, const std::string& name) {
    EngineRun run(game_, source, user_, cwd_, dir_ / (name + ".out"));
    EXPECT_TRUE(run.started());
    int code = run.wait(60s);
    EXPECT_EQ(code, 0) << read_file(dir_ / (name + ".out"));
    return code;
  }

  TempDir dir_;
  fs::path game_ = dir_ / "game";
  fs::path user_ = dir_ / "user";
  fs::path cwd_ = dir_ / "cwd";
  std::vector<ReleaseFile> old_files_;
  std::vector<ReleaseFile> new_files_;
  std::map<std::string, std::string> served_;
  int temporaries_seen_ = 0;  // temporary files found after kills: the kills landed inside runs
};

TEST_F(CrashSafetyTest, KilledRunsLeaveWholeFilesAndTheNextRunCompletes) {
  testing::HttpTestServer server(dir_ / "srv");
  // Two publications of the same release: whole compressed files, and content-addressed chunks.
  struct Layout {
    const char* name;
    bool chunked;
  } layouts[] = {{"classic", false}, {"chunked", true}};
  for (const auto& layout : layouts) {
    testing::ReleaseOptions options;
    options.server_url = server.url(std::string("/") + layout.name);
    options.chunked = layout.chunked;
    options.chunk_size = 256 * 1024;
    testing::write_classic_release(dir_ / "srv" / layout.name, new_files_, options);
  }
  served_ = snapshot(dir_ / "srv");

  std::mt19937 random(20240601);
  int kills = 0;
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const std::string source = server.url(std::string("/") + layout.name);

    // How long a whole run takes here: the kills are spread over that time.
    install_old();
    auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(run_to_end(source, "full"), 0);
    const auto full_run = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    expect_new_release("uninterrupted run");

    constexpr int kTimedKills = 16;
    for (int k = 0; k < kTimedKills; ++k) {
      install_old();
      // Evenly over the run, each shifted by a random part of a step.
      const auto step = full_run / kTimedKills;
      const auto delay = step * k + std::chrono::milliseconds(random() % std::max<int64_t>(1, step.count()));
      {
        EngineRun run(game_, source, user_, cwd_, dir_ / "killed.out");
        ASSERT_TRUE(run.started());
        std::this_thread::sleep_for(delay);
        run.kill_now();
      }
      ++kills;
      expect_only_whole_files("killed after " + std::to_string(delay.count()) + " ms");
      ASSERT_EQ(run_to_end(source, "after-kill"), 0);
      expect_new_release("run after a kill at " + std::to_string(delay.count()) + " ms");
    }

    // Held in the middle of a transfer: the server sends half of a file (or of a chunk) and then waits.
    std::vector<std::string> held_paths;
    if (layout.chunked) {
      for (const auto& [path, content] : served_) {
        if (is_chunk_object(path, "chunked/game/data/") && content.size() > 20'000 && held_paths.size() < 3) {
          held_paths.push_back("/" + path);
        }
      }
      ASSERT_FALSE(held_paths.empty());
    } else {
      held_paths = {"/classic/game/data/a.pak.zst", "/classic/game/data/b/new.pak.zst", "/classic/game/bin/run.zst"};
    }
    for (const auto& path : held_paths) {
      install_old();
      testing::PathFault stall;
      stall.stall_after = served_.at(path.substr(1)).size() / 2;
      stall.stall_for = 20s;
      server.clear_faults();
      server.set_fault(path, stall);
      server.clear_requests();
      {
        EngineRun run(game_, source, user_, cwd_, dir_ / "held.out");
        ASSERT_TRUE(run.started());
        for (int i = 0; i < 2000 && server.requests_for(path).empty() && !run.ended(); ++i) {
          std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 100));
        EXPECT_FALSE(run.ended()) << "the run went past the held transfer";
        run.kill_now();
      }
      ++kills;
      server.clear_faults();
      expect_only_whole_files("killed while " + path + " was held");
      ASSERT_EQ(run_to_end(source, "after-held"), 0);
      expect_new_release("run after a kill while " + path + " was held");
    }
  }
  EXPECT_GE(kills, 2 * 16 + 4);
  EXPECT_GT(temporaries_seen_, 0);
}

// Pages of the file at `path` that are not on the storage device yet (dirty or being written);
// nothing when the system cannot tell (cachestat came with Linux 6.5).
std::optional<uint64_t> unwritten_pages(const fs::path& path) {
#ifdef SYS_cachestat
  constexpr long kCachestat = SYS_cachestat;
#else
  constexpr long kCachestat = 451;  // the same number on every architecture
#endif
  struct {
    uint64_t off = 0;
    uint64_t len = 0;  // to the end
  } range;
  struct {
    uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
  } pages{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const long rc = ::syscall(kCachestat, fd, &range, &pages, 0);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  return pages.nr_dirty + pages.nr_writeback;
}

// Stopped inside an install round and killed there: after the round's flushes, when none of its
// files has its final name yet, and after its renames, before its folders are flushed and before
// any of its files counts as installed. At both points every file of the round is on disk under
// the name it has, the game folder holds only whole files, and the next run completes.
TEST_F(CrashSafetyTest, KilledInsideAnInstallRoundLeavesWholeFilesAndTheNextRunCompletes) {
  testing::HttpTestServer server(dir_ / "srv");
  const char* layouts[] = {"classic", "chunked"};
  for (const char* layout : layouts) {
    testing::ReleaseOptions options;
    options.server_url = server.url(std::string("/") + layout);
    options.chunked = std::string_view(layout) == "chunked";
    options.chunk_size = 256 * 1024;
    testing::write_classic_release(dir_ / "srv" / layout, new_files_, options);
  }
  served_ = snapshot(dir_ / "srv");
  bool told_dirty_pages = false;

  for (const char* layout : layouts) {
    for (const char* stage : {"flushed", "renamed"}) {
      // The round of a small file (among the first to finish) and of the largest one (among the last).
      for (const char* held : {"data/small.cfg", "data/a.pak"}) {
        const std::string when = std::string(layout) + ", " + stage + " in the round of " + held;
        SCOPED_TRACE(when);
        install_old();
        const fs::path output = dir_ / "round.out";
        {
          EngineRun run(game_, server.url(std::string("/") + layout), user_, cwd_, output,
                        {std::string("DOWNLOAD_RELEASE_STOP=") + stage + ":" + held});
          ASSERT_TRUE(run.started());
          for (int i = 0; i < 6000 && read_file(output).find("stopped\n") == std::string::npos && !run.ended(); ++i) {
            std::this_thread::sleep_for(10ms);
          }
          const std::string out = read_file(output);
          ASSERT_NE(out.find("stopped\n"), std::string::npos) << out;
          ASSERT_FALSE(run.ended()) << out;

          std::vector<std::string> round;
          for (size_t at = out.find("round: "); at != std::string::npos; at = out.find("round: ", at + 1)) {
            const size_t end = out.find('\n', at);
            round.push_back(fs::path(out.substr(at + 7, end - at - 7)).lexically_relative(game_).generic_string());
          }
          ASSERT_NE(std::find(round.begin(), round.end(), held), round.end()) << out;
          for (const auto& path : round) {
            SCOPED_TRACE(path);
            const fs::path target = game_ / path;
            const fs::path temporary = fs::path(target.string() + ".download");
            const std::string* before = old_content(path);
            const std::string* after = new_content(path);
            ASSERT_NE(after, nullptr);
            // Where the round's copy of the file is now, with every byte of it.
            fs::path placed;
            if (std::string_view(stage) == "flushed") {
              EXPECT_TRUE(read_file(temporary) == *after) << "not yet renamed: the whole file under its temporary name";
              if (before != nullptr) {
                EXPECT_TRUE(read_file(target) == *before) << "the old file keeps its name until the rename";
              } else {
                EXPECT_FALSE(fs::exists(target));
              }
              placed = temporary;
            } else {
              EXPECT_FALSE(fs::exists(temporary));
              EXPECT_TRUE(read_file(target) == *after);
              EXPECT_EQ(out.find("installed: " + path + "\n"), std::string::npos)
                  << "counted as installed before its folder was flushed";
              placed = target;
            }
            if (auto unwritten = unwritten_pages(placed)) {
              EXPECT_EQ(*unwritten, 0u) << placed << " has bytes that are not on disk";
            } else if (!std::exchange(told_dirty_pages, true)) {
              std::printf("note: this system cannot tell a file's unwritten pages; only names and contents checked\n");
            }
          }
          run.kill_now();
        }
        expect_only_whole_files("killed " + when);
        ASSERT_EQ(run_to_end(server.url(std::string("/") + layout), "after-round-kill"), 0);
        expect_new_release("run after a kill " + when);
      }
    }
  }
}

}  // namespace
}  // namespace launcher
