#include "user/patcher/install_rounds.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "platform/file_install.hpp"
#include "platform/file_io.hpp"
#include "platform/file_metadata.hpp"
#include "platform/file_system_flush.hpp"
#include "support/child_process.hpp"
#include "support/gate.hpp"
#include "user/patcher/run_folders.hpp"
#include "support/process_runner.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::Gate;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// What happened, in order: "start <file>" (its writing started), "flush <file>", "rename <from>",
// "folder <folder>", "round" (after each round's renames) and "outcome <target>" (when the waiting
// file learnt it).
class Journal {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

size_t index_of(const std::vector<std::string>& lines, const std::string& line, size_t from = 0) {
  auto it = std::find(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end(), line);
  return static_cast<size_t>(it - lines.begin());
}

class InstallRoundsTest : public ::testing::Test {
 protected:
  // Steps that do the platform's work and write it down; the first flush waits at the gate.
  InstallRoundSteps recording_steps() {
    InstallRoundSteps steps;
    steps.start_flush = [this](const fs::path& file) {
      journal_.add("start " + file.string());
      platform::start_flush(file);
    };
    steps.flush_file = [this](const fs::path& file) {
      if (!first_flush_seen_.exchange(true)) {
        flush_entered_.open();
        gate_.wait();
      }
      journal_.add("flush " + file.string());
      auto broken = flush_errors_.find(file);
      if (broken != flush_errors_.end()) return Status(make_error(broken->second));
      return platform::flush_file(file);
    };
    steps.rename = [this](const fs::path& from, const fs::path& to) {
      journal_.add("rename " + from.string());
      if (from == throwing_rename_) throw std::runtime_error("переименование упало");
      return platform::rename_file(from, to);
    };
    steps.flush_folder = [this](const fs::path& folder) {
      journal_.add("folder " + folder.string());
      auto broken = folder_errors_.find(folder);
      if (broken != folder_errors_.end()) return Status(make_error(broken->second));
      return platform::flush_folder(folder);
    };
    steps.after_renames = [this](const std::vector<fs::path>&) { journal_.add("round"); };
    return steps;
  }

  // Steps that flush the whole file system at once (written down as "syncfs"); call number
  // `syncfs_fails_at_` (from 1) fails.
  InstallRoundSteps whole_file_system_steps() {
    InstallRoundSteps steps = recording_steps();
    steps.flush_file_system = [this]() -> Status {
      journal_.add("syncfs");
      if (++syncfs_calls_ == syncfs_fails_at_) return make_error("Input/output error (os error 5)");
      return {};
    };
    return steps;
  }

  static fs::path source_of(const fs::path& target) { return fs::path(target.string() + ".download"); }
  InstallRequest request_for(const fs::path& target) {
    InstallRequest request{source_of(target), target};
    if (auto it = written_.find(target); it != written_.end()) request.written = it->second;
    return request;
  }

  // Writes the new content of each target beside it, starts one install per target on `io` (each
  // records its outcome) and opens the gate once all of them have joined; runs until all are over.
  // The pool's threads are held until then, so the files of one call share one round.
  std::map<fs::path, InstallOutcome> install_all(InstallRounds& rounds, const std::vector<fs::path>& targets) {
    for (const auto& target : targets) write_file(source_of(target), "new " + target.filename().string());
    auto joined = std::make_shared<Gate>();
    for (int i = 0; i < kPoolThreads; ++i) asio::post(pool_, [joined] { joined->wait(); });
    std::map<fs::path, InstallOutcome> outcomes;
    for (const auto& target : targets) {
      asio::co_spawn(
          io_,
          [&, target]() -> asio::awaitable<void> {
            InstallOutcome outcome = co_await rounds.install(request_for(target));
            journal_.add("outcome " + target.string());
            outcomes[target] = outcome;
          },
          asio::detached);
    }
    // The io_context runs its handlers in order on this thread: every install above has joined its
    // round (the join happens before the first wait) when this one runs.
    asio::post(io_, [this, joined] {
      joined->open();
      gate_.open();
    });
    io_.run();
    return outcomes;
  }

  TempDir dir_;
  static constexpr int kPoolThreads = 4;
  asio::thread_pool pool_{kPoolThreads};
  asio::io_context io_;
  // Opened once per test; the first flush waits at it, so the files joining meanwhile gather in the
  // next round.
  Gate gate_;
  Gate flush_entered_;  // opened when the first flush reaches the gate
  Journal journal_;
  std::atomic<bool> first_flush_seen_{false};  // a round flushes on several threads
  std::map<fs::path, std::string> flush_errors_;
  fs::path throwing_rename_;
  std::map<fs::path, std::string> folder_errors_;
  std::atomic<int> syncfs_calls_{0};
  int syncfs_fails_at_ = 0;
  std::map<fs::path, platform::FileIdentity> written_;  // the verified file of a target, when given
};

// The order the crash safety rests on, for every file: its writing started, its bytes flushed, then
// its rename, then a flush of its folder, then its outcome. A round flushes all of its files before
// it renames any, and flushes each of its folders once; the files that joined while a round ran
// share the next one.
TEST_F(InstallRoundsTest, EachFileIsFlushedThenRenamedThenItsFolderFlushedBeforeItsOutcome) {
  std::vector<fs::path> targets;
  for (int i = 0; i < 12; ++i) {
    targets.push_back(dir_ / ("folder" + std::to_string(i % 3)) / ("file" + std::to_string(i)));
  }
  write_file(targets[4], "old content");  // one replaces a file
  InstallRounds rounds(pool_, recording_steps());
  auto outcomes = install_all(rounds, targets);

  const std::vector<std::string> lines = journal_.lines();
  ASSERT_EQ(outcomes.size(), targets.size());
  for (const auto& target : targets) {
    SCOPED_TRACE(target.string());
    EXPECT_TRUE(outcomes[target].status.ok()) << outcomes[target].status.error();
    EXPECT_EQ(read_file(target), "new " + target.filename().string());
    EXPECT_FALSE(fs::exists(source_of(target)));

    const size_t started = index_of(lines, "start " + source_of(target).string());
    const size_t flushed = index_of(lines, "flush " + source_of(target).string());
    const size_t renamed = index_of(lines, "rename " + source_of(target).string());
    const size_t folder = index_of(lines, "folder " + target.parent_path().string(), renamed);
    const size_t told = index_of(lines, "outcome " + target.string());
    ASSERT_LT(flushed, lines.size());
    EXPECT_LT(started, flushed) << "flushed before its writing was started";
    ASSERT_LT(renamed, lines.size());
    EXPECT_LT(flushed, renamed) << "renamed before its bytes were flushed";
    EXPECT_LT(folder, told) << "told before its folder was flushed after the rename";
    EXPECT_LT(renamed, told);
  }

  // Round by round (each ends with its renames, then its folders): no rename before the round's
  // last flush, one flush per folder.
  size_t rounds_seen = 0;
  size_t files_seen = 0;
  for (size_t at = 0; at < lines.size();) {
    const size_t end = index_of(lines, "round", at);
    if (end == lines.size()) break;
    ++rounds_seen;
    size_t last_flush = 0;
    size_t first_rename = lines.size();
    std::set<std::string> renamed_folders;
    for (size_t i = at; i < end; ++i) {
      if (lines[i].starts_with("flush ")) {
        last_flush = i;
        ++files_seen;
      }
      if (lines[i].starts_with("rename ")) {
        first_rename = std::min(first_rename, i);
        renamed_folders.insert(fs::path(lines[i].substr(7)).parent_path().string());
      }
    }
    EXPECT_LT(last_flush, first_rename) << "round " << rounds_seen;
    std::multiset<std::string> folders;
    size_t next = end + 1;
    for (; next < lines.size() && !lines[next].starts_with("flush "); ++next) {
      if (lines[next].starts_with("folder ")) folders.insert(lines[next].substr(7));
    }
    EXPECT_EQ(folders, std::multiset<std::string>(renamed_folders.begin(), renamed_folders.end()))
        << "round " << rounds_seen;
    at = end + 1;
  }
  EXPECT_EQ(files_seen, targets.size());
  // The first round took what had joined when it started; all the others waited for one more.
  EXPECT_GE(rounds_seen, 1u);
  EXPECT_LE(rounds_seen, 2u);
}

// A file whose flush or rename fails learns its own error (and where it stopped); its name is not
// touched and the other files of the round are put in place.
TEST_F(InstallRoundsTest, AFailedStepFailsOnlyItsOwnFile) {
  const std::vector<fs::path> targets = {dir_ / "a" / "flush-fails", dir_ / "a" / "rename-throws",
                                         dir_ / "a" / "fine", dir_ / "b" / "fine"};
  write_file(targets[0], "old");
  flush_errors_[source_of(targets[0])] = "Input/output error (os error 5)";
  throwing_rename_ = source_of(targets[1]);
  InstallRounds rounds(pool_, recording_steps());
  auto outcomes = install_all(rounds, targets);

  EXPECT_EQ(outcomes[targets[0]].stage, InstallStage::Flush);
  EXPECT_EQ(outcomes[targets[0]].status.error(), "Input/output error (os error 5)");
  EXPECT_EQ(read_file(targets[0]), "old");
  EXPECT_TRUE(fs::exists(source_of(targets[0])));
  EXPECT_EQ(index_of(journal_.lines(), "rename " + source_of(targets[0]).string()), journal_.lines().size());

  EXPECT_EQ(outcomes[targets[1]].stage, InstallStage::Rename);
  EXPECT_EQ(outcomes[targets[1]].status.error(), "переименование упало");
  EXPECT_FALSE(fs::exists(targets[1]));
  EXPECT_TRUE(fs::exists(source_of(targets[1])));

  for (const auto& fine : {targets[2], targets[3]}) {
    EXPECT_TRUE(outcomes[fine].status.ok());
    EXPECT_EQ(read_file(fine), "new fine");
  }
}

// A file whose waiter is cancelled (the queue aborted its task) is still put in place by its round;
// only the wait ends, with operation_aborted.
TEST_F(InstallRoundsTest, ACancelledWaitEndsAtOnceAndTheRoundStillInstallsTheFile) {
  const fs::path target = dir_ / "cancelled";
  write_file(source_of(target), "new cancelled");
  InstallRounds rounds(pool_, recording_steps());
  asio::cancellation_signal abort;
  std::promise<std::string> ended;
  asio::co_spawn(io_, rounds.install(request_for(target)),
                 asio::bind_cancellation_slot(abort.slot(), [&](std::exception_ptr failure, InstallOutcome) {
                   std::string text = "no failure";
                   try {
                     if (failure) std::rethrow_exception(failure);
                   } catch (const std::system_error& e) {
                     text = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
                   }
                   ended.set_value(text);
                 }));
  asio::post(io_, [&] {
    flush_entered_.wait();  // the round has taken the file
    abort.emit(asio::cancellation_type::terminal);
  });
  io_.run();
  EXPECT_EQ(ended.get_future().get(), "aborted");  // while the round still waits at the gate

  gate_.open();
  pool_.join();
  EXPECT_EQ(read_file(target), "new cancelled");
  EXPECT_FALSE(fs::exists(source_of(target)));
}

// The queue waits for the rounds of its abandoned files before the next run starts: `settled`
// returns only once the round has put the cancelled file in place, and at once when no round runs.
TEST_F(InstallRoundsTest, SettledReturnsOnceTheRoundsOfAbandonedFilesAreOver) {
  const fs::path target = dir_ / "abandoned";
  write_file(source_of(target), "new abandoned");
  InstallRounds rounds(pool_, recording_steps());
  asio::cancellation_signal abort;
  asio::co_spawn(io_, rounds.install(request_for(target)),
                 asio::bind_cancellation_slot(abort.slot(), [](std::exception_ptr, InstallOutcome) {}));
  std::atomic<bool> settled{false};
  bool installed_when_settled = false;
  asio::post(io_, [&] {
    flush_entered_.wait();  // the round has taken the file
    abort.emit(asio::cancellation_type::terminal);
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await rounds.settled();
          installed_when_settled = !fs::exists(source_of(target)) && read_file(target) == "new abandoned";
          settled = true;
        },
        asio::detached);
  });
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(settled.load()) << "settled while the round still waited at the gate";
    gate_.open();
  });
  io_.run();
  opener.join();
  EXPECT_TRUE(settled.load());
  EXPECT_TRUE(installed_when_settled);

  // Nothing runs any more: settled returns at once.
  io_.restart();
  bool again = false;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> {
        co_await rounds.settled();
        again = true;
      },
      asio::detached);
  io_.run();
  EXPECT_TRUE(again);
}

// A task whose abort came while it was in a step that could not be stopped (preparing its file on
// the blocking pool) awaits its install already cancelled: it must not join, the file stays where
// it is, so nothing renames it after the run has ended.
TEST_F(InstallRoundsTest, AnInstallAskedAfterItsAbortDoesNotJoin) {
  const fs::path target = dir_ / "late";
  write_file(source_of(target), "new late");
  gate_.open();
  InstallRounds rounds(pool_, recording_steps());
  asio::cancellation_signal abort;
  std::string ended;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        abort.emit(asio::cancellation_type::terminal);  // the slot below is this coroutine's own
        try {
          co_await rounds.install(request_for(target));
          ended = "installed";
        } catch (const std::system_error& e) {
          ended = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
        }
      },
      asio::bind_cancellation_slot(abort.slot(), asio::detached));
  io_.run();
  pool_.join();
  EXPECT_EQ(ended, "aborted");
  EXPECT_EQ(read_file(source_of(target)), "new late");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(journal_.lines().empty());
}

// A file that no round has taken yet when its waiter is cancelled leaves the queue: the cancel is
// answered at once, whatever the disk does, and the file stays under its temporary name for the next
// run's clean-up; only the round already running is waited for by `settled`.
TEST_F(InstallRoundsTest, ACancelledWaiterThatNoRoundTookLeavesTheQueue) {
  const fs::path first = dir_ / "first";
  const fs::path later = dir_ / "later";
  write_file(source_of(first), "new first");
  write_file(source_of(later), "new later");
  InstallRounds rounds(pool_, recording_steps());
  std::atomic<bool> first_done{false};
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        (void)co_await rounds.install(request_for(first));
        first_done = true;
      },
      asio::detached);
  asio::cancellation_signal abort;
  std::string later_ended;
  std::thread waiter([&] {
    // The first round has taken `first` and waits at the gate; `later` joins the next round.
    while (!first_flush_seen_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    asio::post(io_, [&] {
      asio::co_spawn(
          io_,
          [&]() -> asio::awaitable<void> {
            try {
              (void)co_await rounds.install(request_for(later));
              later_ended = "installed";
            } catch (const std::system_error& e) {
              later_ended = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
            }
          },
          asio::bind_cancellation_slot(abort.slot(), asio::detached));
      asio::post(io_, [&] {
        abort.emit(asio::cancellation_type::terminal);
        asio::post(io_, [&] { gate_.open(); });
      });
    });
  });
  io_.run();
  waiter.join();
  pool_.join();
  EXPECT_EQ(later_ended, "aborted");
  EXPECT_TRUE(first_done.load());
  EXPECT_EQ(read_file(first), "new first");
  EXPECT_EQ(read_file(source_of(later)), "new later");
  EXPECT_FALSE(fs::exists(later));
  EXPECT_EQ(index_of(journal_.lines(), "flush " + source_of(later).string()), journal_.lines().size());
  EXPECT_TRUE(rounds.idle());
}

// A fault of the round itself (here a throw between its stages) fails that round's files with its
// text; the rounds go on, so a later install is put in place and `settled` returns.
TEST_F(InstallRoundsTest, AFaultOfTheRoundFailsItsFilesAndTheNextRoundGoesOn) {
  gate_.open();
  InstallRoundSteps steps = recording_steps();
  std::atomic<int> throws{1};
  steps.after_flushes = [&](const std::vector<fs::path>&) {
    if (throws.fetch_sub(1) > 0) throw std::bad_alloc();
  };
  InstallRounds rounds(pool_, std::move(steps));
  const fs::path broken = dir_ / "broken";
  auto first = install_all(rounds, {broken});
  ASSERT_FALSE(first[broken].status.ok());
  EXPECT_EQ(first[broken].status.error(), std::bad_alloc().what());
  EXPECT_FALSE(fs::exists(broken));

  io_.restart();
  const fs::path fine = dir_ / "fine";
  auto second = install_all(rounds, {fine});
  EXPECT_TRUE(second[fine].status.ok());
  EXPECT_EQ(read_file(fine), "new fine");
  io_.restart();
  bool settled = false;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> {
        co_await rounds.settled();
        settled = true;
      },
      asio::detached);
  io_.run();
  EXPECT_TRUE(settled);
}

// A folder whose entries cannot be forced to disk fails the files renamed into it (they are in
// place, but do not count as installed); the files of other folders are fine.
TEST_F(InstallRoundsTest, AFailedFolderFlushFailsTheFilesOfThatFolder) {
  const fs::path bad = dir_ / "bad";
  const std::vector<fs::path> targets = {bad / "one", bad / "two", dir_ / "good" / "three"};
  folder_errors_[bad] = "No space left on device (os error 28)";
  InstallRounds rounds(pool_, recording_steps());
  auto outcomes = install_all(rounds, targets);
  for (const auto& target : {targets[0], targets[1]}) {
    SCOPED_TRACE(target.string());
    ASSERT_FALSE(outcomes[target].status.ok());
    EXPECT_EQ(outcomes[target].status.error(), "No space left on device (os error 28)");
    EXPECT_EQ(outcomes[target].stage, InstallStage::Folder);
  }
  EXPECT_TRUE(outcomes[targets[2]].status.ok());
}

// Folders made for the run's files have their own entry forced to disk (in their parent) before a
// file in them counts as installed; a parent that cannot be flushed fails those files and is tried
// again by the next round.
TEST_F(InstallRoundsTest, TheParentsOfMadeFoldersAreFlushedBeforeTheFilesInThemCount) {
  const fs::path top = dir_ / "new";
  const fs::path sub = top / "sub";
  fs::create_directories(sub);
  folder_errors_[top] = "Input/output error (os error 5)";
  InstallRounds rounds(pool_, recording_steps());
  rounds.folders_made({top, sub});
  const fs::path file = sub / "file";
  auto first = install_all(rounds, {file});
  ASSERT_FALSE(first[file].status.ok());
  EXPECT_EQ(first[file].stage, InstallStage::Folder);
  EXPECT_EQ(read_file(file), "new file");

  folder_errors_.clear();
  io_.restart();
  const fs::path other = sub / "other";
  auto second = install_all(rounds, {other});
  EXPECT_TRUE(second[other].status.ok());
  const auto lines = journal_.lines();
  const size_t told = index_of(lines, "outcome " + other.string());
  // The parent of `top` was flushed in the first round; `top` (the parent of `sub`) failed there and
  // is flushed again, as is `sub`, the folder of the file.
  EXPECT_LT(index_of(lines, "folder " + dir_.path().string()), index_of(lines, "outcome " + file.string()));
  for (const fs::path& folder : {top, sub}) {
    SCOPED_TRACE(folder.string());
    EXPECT_LT(index_of(lines, "folder " + folder.string(), index_of(lines, "outcome " + file.string())), told);
  }

  // Flushed once: a third round has nothing of them left.
  io_.restart();
  const size_t before = journal_.lines().size();
  (void)install_all(rounds, {sub / "third"});
  const auto after = journal_.lines();
  EXPECT_EQ(index_of(after, "folder " + dir_.path().string(), before), after.size());
  EXPECT_EQ(index_of(after, "folder " + top.string(), before), after.size());
}

// A folder told again while a round flushes its parent (it was made meanwhile, as the run's folders
// are: told, made, told again) keeps its place: the next round flushes its parent once more, after
// the folder exists, before a file in it counts.
TEST_F(InstallRoundsTest, AFolderToldAgainDuringItsParentsFlushIsFlushedAgain) {
  const fs::path made = dir_ / "made";
  InstallRounds* rounds_ptr = nullptr;
  InstallRoundSteps steps = recording_steps();
  steps.flush_folder = [&, record = steps.flush_folder](const fs::path& folder) {
    if (folder == dir_.path() && !fs::exists(made)) {
      fs::create_directory(made);
      rounds_ptr->folders_made({made});
    }
    return record(folder);
  };
  InstallRounds rounds(pool_, steps);
  rounds_ptr = &rounds;
  rounds.folders_made({made});  // told before it exists
  (void)install_all(rounds, {dir_ / "first"});
  ASSERT_TRUE(fs::is_directory(made));

  io_.restart();
  const size_t before = journal_.lines().size();
  const fs::path file = made / "file";
  auto outcomes = install_all(rounds, {file});
  EXPECT_TRUE(outcomes[file].status.ok()) << outcomes[file].status.error();
  const auto lines = journal_.lines();
  EXPECT_LT(index_of(lines, "folder " + dir_.path().string(), before), index_of(lines, "outcome " + file.string()))
      << "the entry of the folder made during the first round was never flushed";
}

// Folders that an earlier run made and left (it was stopped before its first round) are found
// existing: their entries are flushed in their parents once per run, up to the game folder itself
// (a first install against a dead server may have made it), before a file in them counts.
TEST_F(InstallRoundsTest, FoldersFoundExistingHaveTheirEntriesFlushedOncePerRun) {
  const fs::path game = dir_ / "game";
  fs::create_directories(game / "maps" / "north");
  fs::create_directories(game / "maps" / "south");
  InstallRounds rounds(pool_, recording_steps());
  RunFolders folders(game);
  folders.make(game / "maps" / "north", &rounds);
  const fs::path north = game / "maps" / "north" / "a.pak";
  (void)install_all(rounds, {north});
  auto lines = journal_.lines();
  const size_t told = index_of(lines, "outcome " + north.string());
  for (const fs::path& parent : {game / "maps", game, dir_.path()}) {
    SCOPED_TRACE(parent.string());
    EXPECT_LT(index_of(lines, "folder " + parent.string()), told);
  }

  // A second folder of the run: only its own entry is left to flush.
  io_.restart();
  const size_t before = lines.size();
  folders.make(game / "maps" / "south", &rounds);
  const fs::path south = game / "maps" / "south" / "b.pak";
  (void)install_all(rounds, {south});
  lines = journal_.lines();
  EXPECT_LT(index_of(lines, "folder " + (game / "maps").string(), before), index_of(lines, "outcome " + south.string()));
  EXPECT_EQ(index_of(lines, "folder " + game.string(), before), lines.size());
  EXPECT_EQ(index_of(lines, "folder " + dir_.path().string(), before), lines.size());
}

// The game folder itself, left by an earlier run, holding the run's first file: its entry in its
// parent is flushed before the file counts.
TEST_F(InstallRoundsTest, AGameFolderFoundExistingHasItsEntryFlushed) {
  const fs::path game = dir_ / "game";
  fs::create_directories(game);
  InstallRounds rounds(pool_, recording_steps());
  RunFolders folders(game);
  folders.make(game, &rounds);
  const fs::path file = game / "client.bin";
  (void)install_all(rounds, {file});
  const auto lines = journal_.lines();
  EXPECT_LT(index_of(lines, "folder " + dir_.path().string()), index_of(lines, "outcome " + file.string()))
      << "the game folder's entry in its parent was never flushed";
}

// Two tasks make the same new folder at once. Both tell it before they make it, and a round flushes
// its parent while it does not exist yet; the task that made it has not told it again yet when the
// other one, whose mkdir found it made, goes on to its file: that one tells it again too, so its
// file does not count before the folder's entry is on disk.
TEST_F(InstallRoundsTest, ATaskThatFindsItsNewFolderMadeByAnotherTellsItAgain) {
  const fs::path game = dir_ / "game";
  fs::create_directories(game);
  const fs::path made = game / "new";
  InstallRounds rounds(pool_, recording_steps());
  Gate arrived_first, arrived_second, make_first, made_first, end_first, make_second;
  std::atomic<int> calls{0};
  RunFolders folders(game, [&](const fs::path& folder, std::error_code& ec) {
    if (calls.fetch_add(1) == 0) {
      arrived_first.open();
      make_first.wait();
      const bool created = fs::create_directory(folder, ec);
      made_first.open();
      end_first.wait();  // made, not told again yet
      return created;
    }
    arrived_second.open();
    make_second.wait();
    return fs::create_directory(folder, ec);
  });
  std::thread first([&] { folders.make(made, &rounds); });
  arrived_first.wait();
  std::thread second([&] { folders.make(made, &rounds); });
  arrived_second.wait();
  // Both have told the folder: this round flushes its parent before it exists.
  (void)install_all(rounds, {game / "before.bin"});
  make_first.open();
  made_first.wait();
  make_second.open();
  second.join();
  EXPECT_TRUE(fs::is_directory(made));

  io_.restart();
  const size_t before = journal_.lines().size();
  const fs::path file = made / "b.pak";
  auto outcomes = install_all(rounds, {file});
  end_first.open();
  first.join();
  EXPECT_TRUE(outcomes[file].status.ok()) << outcomes[file].status.error();
  const auto lines = journal_.lines();
  EXPECT_LT(index_of(lines, "folder " + game.string(), before), index_of(lines, "outcome " + file.string()))
      << "the file counted as installed before the new folder's entry was flushed";
}

// Installs a new file over args[1] (its owner may not read it) in a round that flushes file by file,
// in folder args[0], as the unprivileged user; 0 when the round put it in place.
LAUNCHER_CHILD_BODY(InstallOverUnreadableTargetInARound) {
  if (::geteuid() == 0 && !testing::become_unprivileged()) return 2;
  const fs::path dir = args.at(0);
  const fs::path target = args.at(1);
  const fs::path source = dir / "crash_reporter.download";
  {
    auto out = platform::File::open(source, platform::File::Mode::CreateNew,
                                    platform::temporary_bits_for(target, platform::kNewFileMode));
    if (!out || !out->write_all("new").ok() || !out->close().ok()) return 3;
  }
  auto identity = platform::read_file_metadata(source);
  auto mode = platform::take_install_mode(source, target, platform::kNewFileMode);
  if (!identity || !mode) return 4;
  asio::thread_pool pool(2);
  asio::io_context io;
  InstallRounds rounds(pool, {}, InstallRoundSettings{InstallFlush::OneByOne, dir});
  InstallOutcome outcome;
  InstallRequest request{source, target, platform::file_identity(*identity), {}, mode->opened};
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { outcome = co_await rounds.install(std::move(request)); }, asio::detached);
  io.run();
  if (!outcome.status.ok()) {
    std::fprintf(stderr, "install: %s\n", outcome.status.error().c_str());
    return 5;
  }
  return 0;
}

// A file given bits that leave its owner no right to read it (its target's mode 000) is flushed
// through the descriptor opened before the change: a round that flushes file by file installs it.
// Root reads any file, so the round runs as an unprivileged user, in a process with a pool of its own.
TEST(InstallRoundsBits, AFileItsOwnerMayNotReadIsFlushedThroughItsDescriptor) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0777));
  const fs::path target = dir / "crash_reporter";
  write_file(target, "old");
  ASSERT_TRUE(testing::hand_to_unprivileged(target));
  fs::permissions(target, fs::perms(0));
  const auto child = testing::run_child("InstallOverUnreadableTargetInARound", {dir.path().string(), target.string()});
  EXPECT_EQ(child.exit_code, 0) << child.err;
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);
  if (::geteuid() == 0) {
    EXPECT_EQ(read_file(target), "new");
  }
}

// The descriptors of this process open on `folder`.
size_t descriptors_on(const fs::path& folder) {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == folder) ++n;
  }
  return n;
}

// The file system's flush reports a write error once to each handle open when it happened: the
// rounds hold theirs from the start of the run, before its first write (on the nearest folder that
// exists while the game folder is still to be made), not from its first round.
TEST_F(InstallRoundsTest, TheFileSystemFlushHandleIsOpenBeforeTheFirstWrite) {
  if (!platform::FileSystemFlush::open(dir_.path())) GTEST_SKIP() << "no file-system flush here";
  for (const fs::path& game : {dir_ / "game", dir_ / "missing" / "game"}) {
    SCOPED_TRACE(game.string());
    fs::create_directories(dir_ / "game");
    const fs::path held = fs::is_directory(game) ? game : dir_.path();
    const size_t before = descriptors_on(held);
    InstallRounds rounds(pool_, {}, InstallRoundSettings{InstallFlush::FileSystem, game});
    EXPECT_EQ(descriptors_on(held), before + 1);
  }
}

// A name that holds another file than the one verified when its round renames it (a second program
// put a file there) is not installed: the file fails, the target keeps its content.
TEST_F(InstallRoundsTest, AFileReplacedAfterItsCheckIsNotRenamed) {
  const fs::path target = dir_ / "swapped";
  write_file(target, "old");
  write_file(source_of(target), "verified");
  auto verified = platform::read_file_metadata(source_of(target));
  ASSERT_TRUE(verified.ok());
  written_[target] = platform::file_identity(*verified);
  const fs::path other = dir_ / "other.tmp";
  write_file(other, "half-written");
  ASSERT_TRUE(platform::rename_file(other, source_of(target)).ok());
  const fs::path fine = dir_ / "fine";
  write_file(source_of(fine), "new fine");
  auto fine_meta = platform::read_file_metadata(source_of(fine));
  ASSERT_TRUE(fine_meta.ok());
  written_[fine] = platform::file_identity(*fine_meta);

  gate_.open();
  InstallRounds rounds(pool_, recording_steps());
  std::map<fs::path, InstallOutcome> outcomes;
  for (const auto& t : {target, fine}) {
    asio::co_spawn(
        io_, [&, t]() -> asio::awaitable<void> { outcomes[t] = co_await rounds.install(request_for(t)); },
        asio::detached);
  }
  io_.run();
  ASSERT_FALSE(outcomes[target].status.ok());
  EXPECT_EQ(outcomes[target].status.error(), platform::kReplacedAfterCheckText);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_TRUE(outcomes[fine].status.ok());
  EXPECT_EQ(read_file(fine), "new fine");
}

// With the whole file system flushed at once: one flush before the renames and one after them
// replace every file's and every folder's own, in that order.
TEST_F(InstallRoundsTest, AWholeFileSystemFlushComesBeforeTheRenamesAndAnotherAfter) {
  const std::vector<fs::path> targets = {dir_ / "a" / "one", dir_ / "b" / "two"};
  gate_.open();
  InstallRounds rounds(pool_, whole_file_system_steps());
  auto outcomes = install_all(rounds, targets);
  const auto lines = journal_.lines();
  for (const auto& target : targets) EXPECT_TRUE(outcomes[target].status.ok());
  const size_t first = index_of(lines, "syncfs");
  const size_t second = index_of(lines, "syncfs", first + 1);
  ASSERT_LT(second, lines.size());
  for (const auto& target : targets) {
    const size_t renamed = index_of(lines, "rename " + source_of(target).string());
    EXPECT_LT(first, renamed);
    EXPECT_LT(renamed, second);
    EXPECT_LT(second, index_of(lines, "outcome " + target.string()));
  }
  for (const auto& line : lines) {
    EXPECT_FALSE(line.starts_with("flush ") || line.starts_with("folder ")) << line;
  }
}

// When a whole-file-system flush reports an error (perhaps another program's), the round goes on
// one by one: after the first, every file's own flush decides its outcome (and every folder's);
// after the second, every folder's own flush.
class FailedFileSystemFlushTest : public InstallRoundsTest, public ::testing::WithParamInterface<int> {};

TEST_P(FailedFileSystemFlushTest, TheRestOfTheRoundGoesOneByOne) {
  const int failing_call = GetParam();
  syncfs_fails_at_ = failing_call;
  const std::vector<fs::path> targets = {dir_ / "a" / "bad", dir_ / "a" / "good", dir_ / "b" / "good"};
  flush_errors_[source_of(targets[0])] = "Input/output error (os error 5)";
  gate_.open();
  InstallRounds rounds(pool_, whole_file_system_steps());
  auto outcomes = install_all(rounds, targets);
  const auto lines = journal_.lines();
  if (failing_call == 1) {
    ASSERT_FALSE(outcomes[targets[0]].status.ok());
    EXPECT_EQ(outcomes[targets[0]].stage, InstallStage::Flush);
    for (const auto& target : targets) {
      EXPECT_LT(index_of(lines, "flush " + source_of(target).string()), lines.size()) << target;
    }
  } else {
    EXPECT_TRUE(outcomes[targets[0]].status.ok());  // its bytes went with the first flush
  }
  EXPECT_TRUE(outcomes[targets[1]].status.ok());
  EXPECT_TRUE(outcomes[targets[2]].status.ok());
  for (const auto& folder : {dir_ / "a", dir_ / "b"}) {
    EXPECT_LT(index_of(lines, "folder " + folder.string()), lines.size()) << folder;
  }
}

INSTANTIATE_TEST_SUITE_P(BeforeOrAfterTheRenames, FailedFileSystemFlushTest, ::testing::Values(1, 2));

}  // namespace
}  // namespace launcher
