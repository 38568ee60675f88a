/*
 * Checks how log lines are laid out and which stream each level reaches. The layout tests call the
 * formatter in this process with fixed inputs, so whole lines can be compared exactly. The stream
 * tests start a child body by its name and hand it file paths as arguments; the child opens them,
 * installs the logger, writes its records and ends. Only then does the test read the files back,
 * with the time and thread number taken out because they differ from run to run.
 */
#include "user/runtime/logging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/log_lines.hpp"
#include "support/process_runner.hpp"

namespace launcher {
namespace {

using spdlog::level::level_enum;

// 2024-01-02 03:04:05.987 UTC.
std::chrono::system_clock::time_point sample_time() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1704164645)) + std::chrono::milliseconds(987);
}

// Only debug lines carry the thread number and the target; the 7 and the target passed for the
// other levels must leave no trace. Colour wraps the bracketed level alone, and the reset comes
// before the message.
TEST(LogLayout, LinesByLevel) {
  struct Case {
    level_enum level;
    bool colour;
    std::string expected;
  } cases[] = {
      {level_enum::info, false, "03:04:05 [INFO] сообщение\n"},
      {level_enum::warn, false, "03:04:05 [WARN] сообщение\n"},
      {level_enum::err, false, "03:04:05 [ERROR] сообщение\n"},
      {level_enum::debug, false, "03:04:05 [DEBUG] (7) Launcher::gui: сообщение\n"},
      {level_enum::info, true, "03:04:05 \033[34m[INFO]\033[0m сообщение\n"},
      {level_enum::warn, true, "03:04:05 \033[33m[WARN]\033[0m сообщение\n"},
      {level_enum::err, true, "03:04:05 \033[31m[ERROR]\033[0m сообщение\n"},
      {level_enum::debug, true, "03:04:05 \033[36m[DEBUG]\033[0m (7) Launcher::gui: сообщение\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logging::format_line(sample_time(), c.level, 7, logging::kGui, "сообщение", c.colour), c.expected);
  }
}

TEST(LogLayout, TimeIsUtcAndZeroPadded) {
  using namespace std::chrono;
  auto midnight = system_clock::time_point(seconds(1704153600));  // 2024-01-02 00:00:00 UTC
  EXPECT_EQ(logging::format_line(midnight, level_enum::info, 1, logging::kLauncher, "m", false), "00:00:00 [INFO] m\n");
  // Fractions are cut, not rounded: one millisecond before midnight is 23:59:59.999 and prints as
  // 23:59:59 of the day before.
  EXPECT_EQ(logging::format_line(midnight - milliseconds(1), level_enum::info, 1, logging::kLauncher, "m", false),
            "23:59:59 [INFO] m\n");
  // Hour, minute and second are all below ten here, so each needs its leading zero. An empty
  // message still leaves the space after the level.
  EXPECT_EQ(logging::format_line(midnight + seconds(3600 * 9 + 60 * 8 + 7), level_enum::info, 1, logging::kLauncher,
                                 "", false),
            "09:08:07 [INFO] \n");
}

TEST(LogLayout, ThreadNumbersAreStablePerThreadAndDistinct) {
  unsigned mine = logging::current_thread_number();
  EXPECT_EQ(logging::current_thread_number(), mine);
  std::vector<unsigned> others(4);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, so each reference stays valid and each
  // thread writes an element of its own. They are read only after the joins.
  for (auto& n : others) threads.emplace_back([&n] { n = logging::current_thread_number(); });
  for (auto& t : threads) t.join();
  std::set<unsigned> all(others.begin(), others.end());
  all.insert(mine);
  // Four threads and this one: a number given out twice would shrink the set below 5.
  EXPECT_EQ(all.size(), 5u);
}

// Child bodies: the logger is installed once per process, on two files named by the test.
void install_on(const std::vector<std::string>& args) {
  std::FILE* out = std::fopen(args.at(0).c_str(), "w");
  std::FILE* err = std::fopen(args.at(1).c_str(), "w");
  if (out == nullptr || err == nullptr) throw std::runtime_error("cannot open");
  logging::install(out, err);
}

// Shared by the child that writes and the test that counts. Keep kLines a multiple of 50: with
// 201, each thread would log 5 errors while kLines / 50 still gives 4.
constexpr int kThreads = 8, kLines = 200;

LAUNCHER_CHILD_BODY(LogByLevel) {
  install_on(args);
  logging::info(logging::kLauncher, "информация {}", 1);
  logging::warn(logging::kServerSelector, "предупреждение");
  logging::error(logging::kLauncher, "ошибка {}", "x");
  logging::debug(logging::kHomeHeroServers, "отладка");
  // Below debug, so it must not show up in the expected output.
  logging::get(logging::kLauncher).trace("трассировка");
  logging::get("reqwest::connect").debug("чужая цель");
  // A second install keeps the first logger.
  logging::install(std::fopen(args.at(2).c_str(), "w"), std::fopen(args.at(3).c_str(), "w"));
  logging::info(logging::kLauncher, "после");
  return 0;
}

LAUNCHER_CHILD_BODY(LogFromManyThreads) {
  install_on(args);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // The long filler gives a line more chance to be torn if two threads could write at once.
        logging::debug(logging::kGui, "поток {} строка {} {}", t, i, std::string(200, 'x'));
        if (i % 50 == 0) logging::error(logging::kGui, "поток {} ошибка {}", t, i);
      }
    });
  }
  for (auto& th : threads) th.join();
  return 0;
}

LAUNCHER_CHILD_BODY(LogBeforeInstall) {
  logging::info(logging::kLauncher, "до установки");
  std::FILE* out = std::fopen(args.at(0).c_str(), "w");
  // One stream serves both roles, so a single file shows everything that was written.
  logging::install(out, out);
  logging::info(logging::kLauncher, "после установки");
  return 0;
}

class LogStreams : public ::testing::Test {
 protected:
  // Declared before the two paths, whose initialisers use it.
  testing::TempDir dir;
  std::filesystem::path out_path = dir / "out.txt";
  std::filesystem::path err_path = dir / "err.txt";

  // Runs a body in a process of its own with the two files (and `more` arguments).
  void run(std::string_view body, std::vector<std::string> more = {}) {
    // The bodies read these by position: 0 is the output file, 1 the error file, and `more` starts
    // at 2.
    std::vector<std::string> args = {out_path.string(), err_path.string()};
    args.insert(args.end(), more.begin(), more.end());
    const auto child = testing::run_child(body, args);
    ASSERT_EQ(child.exit_code, 0) << child.err;
  }
};

TEST_F(LogStreams, ErrorsGoToStandardErrorAndTheRestToStandardOutput) {
  testing::TempDir other;
  run("LogByLevel", {(other / "o").string(), (other / "e").string()});

  std::vector<std::string> out;
  for (const auto& line : testing::lines_of(testing::read_file(out_path))) {
    out.push_back(testing::with_thread_placeholder(testing::without_time(line)));
  }
  const std::vector<std::string> expected_out = {
      "[INFO] информация 1",
      "[WARN] предупреждение",
      "[DEBUG] (N) Launcher::home_hero_servers: отладка",
      "[DEBUG] (N) reqwest::connect: чужая цель",
      "[INFO] после",
  };
  EXPECT_EQ(out, expected_out);

  std::string err = testing::read_file(err_path);
  auto err_lines = testing::lines_of(err);
  ASSERT_EQ(err_lines.size(), 1u) << err;
  EXPECT_EQ(testing::without_time(err_lines[0]), "[ERROR] ошибка x");
  EXPECT_TRUE(err.ends_with("\n"));

  EXPECT_EQ(testing::read_file(out_path).find('\033'), std::string::npos) << "colour on a file";
  // The second install's output file was created by the child's fopen but must have received
  // nothing, not even the record logged after that install.
  EXPECT_EQ(testing::read_file(other / "o"), "");
}

TEST_F(LogStreams, LinesOfManyThreadsNeverInterleave) {
  run("LogFromManyThreads");
  std::vector<std::string> out, expected;
  for (const auto& line : testing::lines_of(testing::read_file(out_path))) {
    out.push_back(testing::with_thread_placeholder(testing::without_time(line)));
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      expected.push_back("[DEBUG] (N) Launcher::gui: поток " + std::to_string(t) + " строка " + std::to_string(i) + " " +
                         std::string(200, 'x'));
    }
  }
  // Threads finish in no fixed order, so both lists are sorted and compared as text. A lost,
  // doubled or torn line among the 1600 still makes them differ.
  std::sort(out.begin(), out.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(out, expected);
  // Errors come at i = 0, 50, 100 and 150, so 8 threads give 32 lines.
  EXPECT_EQ(testing::lines_of(testing::read_file(err_path)).size(), static_cast<size_t>(kThreads * (kLines / 50)));
}

TEST_F(LogStreams, RecordsBeforeInstallAreDropped) {
  run("LogBeforeInstall");
  auto out = testing::lines_of(testing::read_file(out_path));
  // Exactly one line shows that the early record was not held back and written at install.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(testing::without_time(out[0]), "[INFO] после установки");
}

}  // namespace
}  // namespace launcher
