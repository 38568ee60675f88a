/*
 * Makes code throw on plain threads, on the runtime's workers, inside coroutines and in a child
 * process, then reads back the panic.txt that the failure leaves in the current directory. The
 * fixture gives each test an empty temporary directory as its working directory, so the file found
 * there belongs to that test. Guarded calls write before they return, so their result can be read
 * at once. Failures on runtime threads need a later handler, a promise or polling to show that the
 * write is over.
 */
#include "user/runtime/crash_handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/current_dir.hpp"
#include "support/process_runner.hpp"
#include "user/runtime/runtime.hpp"

namespace launcher {
namespace {

// An upper bound for waits that normally end at once; its length is felt only when a test fails.
constexpr auto kGenerous = std::chrono::seconds(60);

class CrashFiles : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Declared after dir because it is built from dir.path(); members are destroyed in reverse
  // order, so this one goes before the directory does.
  testing::ScopedCurrentDir cwd{dir.path()};

  std::string panic_text() const { return testing::read_file(dir / "panic.txt"); }
  bool panic_exists() const { return std::filesystem::exists(dir / "panic.txt"); }
  // Waits until panic.txt ends with the message (another thread may still be writing it).
  bool wait_for_panic(std::string_view message) const {
    // The description ends with a colon, a newline and the message. Matching that separator too
    // means the whole message must follow the location, not just share its ending.
    const std::string tail = ":\n" + std::string(message);
    auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (!panic_text().ends_with(tail)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Only panic.txt: no temporary file of a write is left behind.
  size_t entries() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
    return n;
  }
};

TEST_F(CrashFiles, FailingThreadWritesItsDescriptionAndTheRestGoesOn) {
  // Captured once and handed to run_guarded, so the expected text can be built from the same file,
  // line and column.
  const auto where = std::source_location::current();
  bool result = true;
  std::thread failing([&] { result = run_guarded([] { throw std::runtime_error("поток упал"); }, where); });
  failing.join();
  EXPECT_FALSE(result);

  const std::string expected = "panicked at " + std::string(where.file_name()) + ":" + std::to_string(where.line()) +
                               ":" + std::to_string(where.column()) + ":\nпоток упал";
  EXPECT_EQ(panic_text(), expected);
  EXPECT_EQ(entries(), 1u);

  bool ran = false;
  std::thread healthy([&] { result = run_guarded([&] { ran = true; }); });
  healthy.join();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(result);
  // A successful run neither rewrites nor removes the description left by the earlier failure.
  EXPECT_EQ(panic_text(), expected);
}

TEST_F(CrashFiles, DescriptionNamesTheLocationAndTheMessage) {
  const auto where = std::source_location::current();
  std::string file = where.file_name();
  EXPECT_EQ(describe_failure(std::make_exception_ptr(std::logic_error("x")), where),
            "panicked at " + file + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column()) + ":\nx");
  // An int has no what() to quote, so fixed text stands in for the message; the null pointer below
  // likewise gets a text of its own.
  EXPECT_TRUE(describe_failure(std::make_exception_ptr(42), where).ends_with(":\nnon-standard exception"));
  EXPECT_TRUE(describe_failure(nullptr, where).ends_with(":\nunknown failure"));
}

TEST_F(CrashFiles, TwoFailuresInARowLeaveTheSecond) {
  (void)run_guarded([] { throw std::runtime_error("первая"); });
  EXPECT_TRUE(panic_text().ends_with(":\nпервая"));
  (void)run_guarded([] { throw std::runtime_error("вторая"); });
  std::string text = panic_text();
  EXPECT_TRUE(text.ends_with(":\nвторая")) << text;
  // The first message must be gone: the file is replaced, not appended to.
  EXPECT_EQ(text.find("первая"), std::string::npos);
}

TEST_F(CrashFiles, FailuresAtOnceLeaveOneWholeDescription) {
  constexpr int kThreads = 8, kRounds = 8;
  std::vector<std::string> messages;
  // Each thread's message is 256 KiB of one letter, 'a' for thread 0 up to 'h' for thread 7, so a
  // text blended from two writers or cut short equals none of them.
  for (int i = 0; i < kThreads; ++i) messages.push_back(std::string(256 * 1024, static_cast<char>('a' + i)));
  for (int round = 0; round < kRounds; ++round) {
    // A latch cannot be reset, so each round makes its own; it holds the threads until all eight
    // are ready to fail together.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        (void)run_guarded([&] { throw std::runtime_error(messages[static_cast<size_t>(i)]); });
      });
    }
    for (auto& t : threads) t.join();

    std::string text = panic_text();
    auto newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos) << "round " << round;
    // The location line holds no newline, so everything after the first one is the message.
    std::string message = text.substr(newline + 1);
    ASSERT_NE(std::find(messages.begin(), messages.end(), message), messages.end())
        << "mixed or cut description in round " << round;
    ASSERT_EQ(entries(), 1u);
  }
}

TEST_F(CrashFiles, FailingRuntimeTasksAreReportedAndTheWorkersGoOn) {
  // One worker, so the handlers run in the order they were posted.
  Runtime runtime(1, 1);

  // Handlers that throw on the io_context: each is reported by the worker, which keeps serving.
  for (int i = 1; i <= 3; ++i) {
    asio::post(runtime.io(), [i] { throw std::runtime_error("обработчик упал " + std::to_string(i)); });
  }
  std::vector<std::future<void>> after;
  for (int i = 0; i < 8; ++i) {
    auto done = std::make_shared<std::promise<void>>();
    after.push_back(done->get_future());
    asio::post(runtime.io(), [done] { done->set_value(); });
  }
  // With a single worker, these handlers run only after the three that throw. Once they are done,
  // the third failure is already in the file and no polling is needed.
  for (auto& f : after) ASSERT_EQ(f.wait_for(kGenerous), std::future_status::ready);
  EXPECT_TRUE(panic_text().ends_with(":\nобработчик упал 3")) << panic_text();

  // A guarded blocking task, and a coroutine started with report_if_failed.
  std::promise<void> blocking_done;
  asio::post(runtime.blocking(), [&] {
    (void)run_guarded([] { throw std::runtime_error("блокирующая задача упала"); });
    // Set after run_guarded has returned, so the description is complete when the waiting test
    // reads it.
    blocking_done.set_value();
  });
  ASSERT_EQ(blocking_done.get_future().wait_for(kGenerous), std::future_status::ready);
  EXPECT_TRUE(panic_text().ends_with(":\nблокирующая задача упала")) << panic_text();

  // The co_return is never reached, but it makes the lambda a coroutine: the exception then goes
  // to the completion handler instead of leaving the call to failing().
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("корутина упала");
    co_return 1;
  };
  asio::co_spawn(runtime.io(), failing(), report_if_failed());
  std::promise<int> value;
  auto succeeding = []() -> asio::awaitable<int> { co_return 5; };
  asio::co_spawn(runtime.io(), succeeding(), [&](std::exception_ptr e, int v) {
    // An exception turns the value into -1, so the check for 5 below fails instead of the wait
    // hanging.
    if (e) v = -1;
    value.set_value(v);
  });
  auto got = value.get_future();
  ASSERT_EQ(got.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(got.get(), 5);
  EXPECT_TRUE(wait_for_panic("корутина упала")) << panic_text();
  runtime.shutdown();
}

TEST_F(CrashFiles, CoroutineThatSucceedsReportsNothing) {
  Runtime runtime(1, 1);
  std::promise<void> done;
  auto task = [&]() -> asio::awaitable<void> {
    // Set inside the body, before the completion handler has run; that is why the test looks for
    // panic.txt only after the shutdown.
    done.set_value();
    co_return;
  };
  asio::co_spawn(runtime.io(), task(), report_if_failed());
  ASSERT_EQ(done.get_future().wait_for(kGenerous), std::future_status::ready);
  runtime.shutdown();
  EXPECT_FALSE(panic_exists());
}

// Runs in a child process, because an exception leaving a std::thread calls std::terminate and
// would end the test program as well. Returning 0 would mean the process outlived it, which the
// expected exit code of 101 rules out.
LAUNCHER_CHILD_BODY(ThrowPastEverything) {
  install_crash_handler();
  std::thread t([] { throw std::runtime_error("ушло за пределы потока"); });
  t.join();
  return 0;
}

TEST_F(CrashFiles, ExceptionThatEscapesEverythingIsReportedBeforeTheProcessEnds) {
  testing::ProcessOptions in_dir;
  in_dir.cwd = dir.path();
  const auto child = testing::run_child("ThrowPastEverything", {}, in_dir);
  EXPECT_EQ(child.exit_code, 101) << child.err;
  EXPECT_TRUE(panic_text().ends_with(":\nушло за пределы потока")) << panic_text();
}

TEST_F(CrashFiles, UnwritableFolderIsIgnored) {
  // A directory of that name cannot be opened or replaced as a file, so the write must fail. The
  // guarded call still returns false as usual, and the single entry counted below shows that no
  // temporary file stays behind.
  std::filesystem::create_directory(dir / "panic.txt");  // a folder in the way of the file
  EXPECT_FALSE(run_guarded([] { throw std::runtime_error("x"); }));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "panic.txt"));
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
}  // namespace launcher
