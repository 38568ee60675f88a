#include "user/patcher/install_rounds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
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
#include "support/process_runner.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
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
      if (!first_flush_seen_.exchange(true)) gate_.wait();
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
      platform::flush_folder(folder);
    };
    steps.after_renames = [this](const std::vector<fs::path>&) { journal_.add("round"); };
    return steps;
  }

  fs::path source_of(const fs::path& target) { return fs::path(target.string() + ".download"); }

  // Writes the new content of each target beside it, starts one install per target on `io` (each
  // records its outcome) and opens the gate once all of them have joined; runs until all are over.
  std::map<fs::path, InstallOutcome> install_all(InstallRounds& rounds, const std::vector<fs::path>& targets) {
    for (const auto& target : targets) write_file(source_of(target), "new " + target.filename().string());
    std::map<fs::path, InstallOutcome> outcomes;
    for (const auto& target : targets) {
      asio::co_spawn(
          io_,
          [&, target]() -> asio::awaitable<void> {
            InstallOutcome outcome = co_await rounds.install(source_of(target), target);
            journal_.add("outcome " + target.string());
            outcomes[target] = outcome;
          },
          asio::detached);
    }
    // The io_context runs its handlers in order on this thread: every install above has joined its
    // round (the join happens before the first wait) when this one runs.
    asio::post(io_, [this] { gate_.count_down(); });
    io_.run();
    return outcomes;
  }

  TempDir dir_;
  asio::thread_pool pool_{4};
  asio::io_context io_;
  // Opened once per test; the first flush waits at it, so the files joining meanwhile gather in the
  // next round.
  std::latch gate_{1};
  Journal journal_;
  std::atomic<bool> first_flush_seen_{false};  // a round flushes on several threads
  std::map<fs::path, std::string> flush_errors_;
  fs::path throwing_rename_;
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
  asio::co_spawn(io_, rounds.install(source_of(target), target),
                 asio::bind_cancellation_slot(abort.slot(), [&](std::exception_ptr failure, InstallOutcome) {
                   std::string text = "no failure";
                   try {
                     if (failure) std::rethrow_exception(failure);
                   } catch (const std::system_error& e) {
                     text = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
                   }
                   ended.set_value(text);
                 }));
  asio::post(io_, [&] { abort.emit(asio::cancellation_type::terminal); });
  io_.run();
  EXPECT_EQ(ended.get_future().get(), "aborted");  // while the round still waits at the gate

  gate_.count_down();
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
  asio::co_spawn(io_, rounds.install(source_of(target), target),
                 asio::bind_cancellation_slot(abort.slot(), [](std::exception_ptr, InstallOutcome) {}));
  std::atomic<bool> settled{false};
  bool installed_when_settled = false;
  asio::post(io_, [&] {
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
    gate_.count_down();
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
  gate_.count_down();
  InstallRounds rounds(pool_, recording_steps());
  asio::cancellation_signal abort;
  std::string ended;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        abort.emit(asio::cancellation_type::terminal);  // the slot below is this coroutine's own
        try {
          co_await rounds.install(source_of(target), target);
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

}  // namespace
}  // namespace launcher
