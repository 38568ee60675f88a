/*
 * Checks the retry delay, from plain arithmetic up to a real wait that can be cancelled. The first
 * tests feed fixed attempts, caps and jitters to the delay function and expect exact milliseconds.
 * Later ones take the jitter from a clock value, inject a counting source and scale delays through
 * the timing object. The last three run the wait coroutine on a background thread and judge it by
 * its boolean result and a steady clock.
 */
#include "user/patcher/retry_backoff.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace launcher {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct DelayCase {
  unsigned attempt;
  std::optional<milliseconds> cap;
  double jitter;
  int64_t expected_ms;
};

TEST(RetryBackoff, DelayDoublesWithJitterCapAndFloor) {
  const DelayCase cases[] = {
      // Without a cap: 1, 2, 4, 8 s at the middle jitter.
      {1, std::nullopt, 0.5, 1000},
      {2, std::nullopt, 0.5, 2000},
      {3, std::nullopt, 0.5, 4000},
      {4, std::nullopt, 0.5, 8000},
      // The jitter spreads the wait between 0.75 and (just under) 1.25 times the base.
      {1, std::nullopt, 0.0, 750},
      {1, std::nullopt, 0.999, 1249},
      {4, std::nullopt, 0.0, 6000},
      {4, std::nullopt, 0.75, 9000},
      // Truncated to whole milliseconds: 1000 * 1.1495 = 1149.5.
      {1, std::nullopt, 0.799, 1149},
      // The per-file task's cap of 30 s over its 8 attempts.
      {5, seconds(30), 0.5, 16000},
      {6, seconds(30), 0.5, 30000},
      {8, seconds(30), 0.5, 30000},
      {8, seconds(30), 0.0, 22500},
      // The floor of 0.25 s holds under a small cap.
      {3, milliseconds(100), 0.5, 250},
      {1, milliseconds(0), 0.0, 250},
      // Attempt 0 counts as the first; a huge attempt number stays finite.
      {0, std::nullopt, 0.5, 1000},
      {1000, seconds(30), 0.5, 30000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backoff_delay(c.attempt, c.cap, c.jitter).count(), c.expected_ms)
        << "attempt " << c.attempt << " jitter " << c.jitter;
  }
  // Without a cap, 999 doublings exceed what a millisecond count can hold, so only the sign is
  // checked: a result that wrapped to a negative number would fail here.
  EXPECT_GT(backoff_delay(1000, std::nullopt, 0.5).count(), 0);
}

TEST(RetryBackoff, JitterOutsideItsRangeIsClamped) {
  EXPECT_EQ(backoff_delay(1, std::nullopt, -3.0).count(), 750);
  // NaN compares false with everything, so a plain range check can let it through. It has to act
  // as jitter 0: 1000 * 0.75 = 750.
  EXPECT_EQ(backoff_delay(1, std::nullopt, std::nan("")).count(), 750);
  // Clamped just under 1: the factor rounds to its upper bound of 1.25.
  EXPECT_EQ(backoff_delay(1, std::nullopt, 7.0).count(), 1250);
  EXPECT_EQ(backoff_delay(1, std::nullopt, std::numeric_limits<double>::infinity()).count(), 1250);
}

TEST(RetryBackoff, JitterComesFromTheSubSecondNanoseconds) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  // The cast is needed where the clock ticks more coarsely than a nanosecond, since that
  // conversion is not implicit. The expected values need nanosecond ticks: the jitter is the last
  // three digits over 1000, so 123'456'789 gives 0.789.
  auto at = [](int64_t ns) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(ns)));
  };
  EXPECT_DOUBLE_EQ(jitter_from_wall_clock(at(1'700'000'000'123'456'789)), 0.789);
  EXPECT_DOUBLE_EQ(jitter_from_wall_clock(at(1'700'000'000'000'000'500)), 0.5);
  EXPECT_DOUBLE_EQ(jitter_from_wall_clock(at(1'700'000'000'000'000'000)), 0.0);
  // A clock set before 1970.
  EXPECT_DOUBLE_EQ(jitter_from_wall_clock(at(-1'234'567)), 0.0);
  double now = wall_clock_jitter();
  EXPECT_GE(now, 0.0);
  EXPECT_LT(now, 1.0);
}

TEST(RetryBackoff, InjectedJitterSourceAndScale) {
  int calls = 0;
  JitterSource source = [&calls] {
    ++calls;
    return 0.0;
  };
  // The base of 2000 ms at jitter 0 gives 1500, and one delay asks the source exactly once.
  EXPECT_EQ(backoff_delay(2, std::nullopt, source).count(), 1500);
  EXPECT_EQ(calls, 1);

  BackoffTiming timing{0.01, [] { return 0.5; }};
  // The scale is applied after the floor and the cap. Attempt 1 gives 1000 * 0.01 = 10 ms, below
  // the 250 ms floor; attempt 8 is first capped to 30000, then scaled to 300.
  EXPECT_EQ(timing.delay_after(1).count(), 10);
  EXPECT_EQ(timing.delay_after(4).count(), 80);
  EXPECT_EQ(timing.delay_after(8, seconds(30)).count(), 300);
  BackoffTiming real{};
  auto first = real.delay_after(1);
  EXPECT_GE(first.count(), 750);
  EXPECT_LT(first.count(), 1250);
  // A zero or negative scale means no wait at all; the floor does not raise it again.
  EXPECT_EQ((BackoffTiming{0.0, {}}.delay_after(3).count()), 0);
  EXPECT_EQ((BackoffTiming{-1.0, {}}.delay_after(3).count()), 0);
}

// Runs backoff_wait on its own io_context thread; the flag may be set from the test thread.
struct WaitRun {
  asio::io_context io;
  std::promise<bool> result;
  std::thread thread;

  WaitRun(milliseconds delay, const std::atomic<bool>* cancel) {
    // The coroutine is queued before the thread starts, because io.run() returns at once when it
    // has no work.
    asio::co_spawn(
        io,
        [this, delay, cancel]() -> asio::awaitable<void> { result.set_value(co_await backoff_wait(delay, cancel)); },
        asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  // run() returns once the coroutine has finished, so the join lasts until the delay ends or the
  // cancel is noticed. The coroutine holds a pointer to the flag, so the tests declare the flag
  // before this object.
  ~WaitRun() { thread.join(); }
};

TEST(RetryBackoff, WaitRunsItsFullTimeWithoutCancel) {
  std::atomic<bool> cancel{false};
  auto start = std::chrono::steady_clock::now();
  WaitRun run(milliseconds(120), &cancel);
  EXPECT_TRUE(run.result.get_future().get());
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(120));
}

TEST(RetryBackoff, CancelFlagEndsALongWaitEarly) {
  std::atomic<bool> cancel{false};
  WaitRun run(seconds(60), &cancel);
  auto future = run.result.get_future();
  // Gives the wait time to begin, so that the flag is raised in the middle of it and not before.
  std::this_thread::sleep_for(milliseconds(100));
  auto set_at = std::chrono::steady_clock::now();
  cancel = true;
  EXPECT_FALSE(future.get());
  EXPECT_LT(std::chrono::steady_clock::now() - set_at, seconds(5));
}

TEST(RetryBackoff, FlagSetBeforeTheWaitSkipsIt) {
  std::atomic<bool> cancel{true};
  auto start = std::chrono::steady_clock::now();
  WaitRun run(seconds(60), &cancel);
  EXPECT_FALSE(run.result.get_future().get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
}

}  // namespace
}  // namespace launcher
