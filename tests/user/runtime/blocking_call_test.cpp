#include "user/runtime/blocking_call.hpp"
#include "user/runtime/blocking_lane.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <vector>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

namespace launcher {
namespace {

// An io_context served by one thread of its own, beside a blocking pool.
class BlockingCall : public ::testing::Test {
 protected:
  BlockingCall() : guard_(asio::make_work_guard(io_)), io_thread_([this] { io_.run(); }) {}
  ~BlockingCall() override {
    guard_.reset();
    io_.stop();
    io_thread_.join();
    pool_.join();
  }

  // Runs `coro` on the io_context and waits for its result.
  template <class T>
  T run(asio::awaitable<T> coro) {
    std::promise<T> done;
    auto fut = done.get_future();
    asio::co_spawn(io_, std::move(coro), [&done](std::exception_ptr e, T value) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value(std::move(value));
      }
    });
    return fut.get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool pool_{2};
  std::thread io_thread_;
};

TEST_F(BlockingCall, RunsOnThePoolAndResumesOnTheCoroutinesExecutor) {
  struct Seen {
    std::thread::id work, before, after;
    int value;
  };
  Seen seen = run([this]() -> asio::awaitable<Seen> {
    Seen s{};
    s.before = std::this_thread::get_id();
    s.value = co_await run_blocking(pool_, [&s] {
      s.work = std::this_thread::get_id();
      return 42;
    });
    s.after = std::this_thread::get_id();
    co_return s;
  }());
  EXPECT_EQ(seen.value, 42);
  EXPECT_EQ(seen.before, io_thread_.get_id());
  EXPECT_EQ(seen.after, io_thread_.get_id());
  EXPECT_NE(seen.work, io_thread_.get_id());
}

TEST_F(BlockingCall, CarriesMoveOnlyResultsVoidAndExceptions) {
  auto text = run([this]() -> asio::awaitable<std::unique_ptr<std::string>> {
    co_return co_await run_blocking(pool_, [] { return std::make_unique<std::string>("moved"); });
  }());
  EXPECT_EQ(*text, "moved");

  std::atomic<bool> ran{false};
  bool ok = run([this, &ran]() -> asio::awaitable<bool> {
    co_await run_blocking(pool_.get_executor(), [&ran] { ran = true; });
    co_return true;
  }());
  EXPECT_TRUE(ok && ran);

  EXPECT_THROW(run([this]() -> asio::awaitable<int> {
                 co_return co_await run_blocking(pool_, []() -> int { throw std::runtime_error("boom"); });
               }()),
               std::runtime_error);
}

// Owning work is passed by name or in a unique_ptr (g++ 12 destroys a lambda made inside a co_await
// expression twice); what it owns is released exactly once, on the pool.
TEST_F(BlockingCall, OwnedCapturesOfTheWorkAreReleasedOnce) {
  auto owned = std::make_shared<std::string>(std::string(64, 'x'));
  std::weak_ptr<std::string> watch = owned;
  size_t seen = run([this, owned]() -> asio::awaitable<size_t> {
    auto work = [owned, long_text = std::string(100, 'y')] { return owned->size(); };
    size_t copied = co_await run_blocking(pool_, work);
    auto moved = std::make_unique<decltype(work)>(std::move(work));
    co_return copied + co_await run_blocking(pool_, std::move(moved));
  }());
  EXPECT_EQ(seen, 128U);
  EXPECT_EQ(owned.use_count(), 1);
  owned.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(BlockingCall, CancellingTheCoroutineRequestsAStop) {
  asio::cancellation_signal signal;
  std::promise<std::string> done;
  auto fut = done.get_future();
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<std::string> {
        co_return co_await run_blocking(pool_, [](std::stop_token stop) {
          auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          return std::string(stop.stop_requested() ? "stopped" : "ran out");
        });
      },
      asio::bind_cancellation_slot(signal.slot(), [&done](std::exception_ptr, std::string v) { done.set_value(v); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  asio::post(io_, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fut.get(), "stopped");
}

// Work that still waited for its turn when its coroutine was cancelled never begins (what it would
// have touched stays as it is) and the coroutine gets operation_aborted: on the pool, on a lane, and
// as the second step of work in two steps.
TEST_F(BlockingCall, WorkWhoseStopWasAskedBeforeItBeganDoesNotRun) {
  asio::thread_pool one_thread(1);
  asio::thread_pool pool(2);
  auto lane = BlockingLane::make(pool, 1);
  auto first_lane = BlockingLane::make(pool, 1);
  std::atomic<int> begun{0};
  std::atomic<bool> first_step_ran{false};
  std::atomic<bool> handed_to_pool{false};
  auto count = [&begun] { ++begun; };
  auto count_second = [&begun](bool&, std::stop_token) { ++begun; };
  auto first = [&first_step_ran](std::stop_token) {
    first_step_ran = true;
    return true;
  };
  auto then = [](const bool&) { return true; };

  struct Case {
    const char* what;
    std::function<void(std::function<void()>)> hold;  // keeps the place busy with the given wait
    std::function<asio::awaitable<void>()> work;
    std::function<bool()> queued;  // true once the work waits for its turn
  } cases[] = {
      {"pool", [&](std::function<void()> wait) { asio::post(one_thread, std::move(wait)); },
       [&]() -> asio::awaitable<void> {
         handed_to_pool = true;  // the work is posted before anything else runs on the io thread
         co_await run_blocking(one_thread, count);
       },
       [&] { return handed_to_pool.load(); }},
      {"lane", [&](std::function<void()> wait) { lane->submit(std::move(wait)); },
       [&]() -> asio::awaitable<void> { co_await run_blocking(*lane, count); }, [&] { return lane->waiting() == 1; }},
      {"second step", [&](std::function<void()> wait) { lane->submit(std::move(wait)); },
       [&]() -> asio::awaitable<void> {
         auto f = first;
         auto t = then;
         auto c = count_second;
         co_await run_blocking_in_turn(*first_lane, std::move(f), std::move(t), *lane, std::move(c));
       },
       [&] { return first_step_ran && lane->waiting() == 1; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    c.hold([released] { released.wait(); });

    asio::cancellation_signal signal;
    std::promise<std::string> ended;
    asio::co_spawn(io_, c.work(), asio::bind_cancellation_slot(signal.slot(), [&ended](std::exception_ptr e) {
                     std::string how = "returned";
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::system_error& error) {
                         how = error.code() == asio::error::operation_aborted ? "aborted" : error.what();
                       }
                     }
                     ended.set_value(how);
                   }));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!c.queued() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(c.queued());
    // Posted after the coroutine's start: by then it has handed its work on and waits.
    asio::post(io_, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    auto how = ended.get_future();
    EXPECT_EQ(how.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the coroutine went on before its work was over";
    release.set_value();
    ASSERT_EQ(how.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(how.get(), "aborted");
    EXPECT_EQ(begun.load(), 0);
  }
  EXPECT_TRUE(first_step_ran.load()) << "the first step had begun before the stop and ran";
}

// A lane runs at most its width of jobs at once, in the order they were given, and a thread that
// ends a job takes the next one: jobs given together to a lane of one run on one thread.
TEST_F(BlockingCall, ALaneBoundsItsJobsAndKeepsTakingThemOnItsThreads) {
  asio::thread_pool pool(8);
  for (const size_t width : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(width);
    auto lane = BlockingLane::make(pool, width);
    std::mutex mutex;
    std::vector<int> started;
    std::set<std::thread::id> threads;
    std::atomic<int> now{0};
    std::atomic<int> most{0};
    constexpr int kJobs = 24;
    // Jobs wait until every one was handed to the lane, so that a lane found empty by a job that
    // ended (on a busy machine) is not taken for a lane that let its thread go with jobs waiting.
    std::promise<void> all_submitted;
    std::shared_future<void> gate = all_submitted.get_future().share();
    std::vector<std::future<int>> results;
    for (int i = 0; i < kJobs; ++i) {
      std::promise<int> promise;
      results.push_back(promise.get_future());
      asio::co_spawn(
          io_,
          [&, i]() -> asio::awaitable<int> {
            co_return co_await run_blocking(*lane, [&, i] {
              gate.wait();
              const int running = ++now;
              for (int seen = most.load(); running > seen && !most.compare_exchange_weak(seen, running);) {
              }
              {
                std::lock_guard lock(mutex);
                started.push_back(i);
                threads.insert(std::this_thread::get_id());
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
              --now;
              if (i == 5) throw std::runtime_error("job 5 failed");
              return i * 10;
            });
          },
          [promise = std::move(promise)](std::exception_ptr e, int value) mutable {
            if (e) {
              promise.set_exception(e);
            } else {
              promise.set_value(value);
            }
          });
    }
    // The io_context's one thread starts the coroutines in order; each hands its job on at once.
    asio::post(io_, [&all_submitted] { all_submitted.set_value(); });
    for (int i = 0; i < kJobs; ++i) {
      if (i == 5) {
        EXPECT_THROW(results[i].get(), std::runtime_error);
      } else {
        EXPECT_EQ(results[i].get(), i * 10);
      }
    }
    EXPECT_LE(most.load(), static_cast<int>(width));
    std::vector<int> in_order(kJobs);
    for (int i = 0; i < kJobs; ++i) in_order[i] = i;
    if (width == 1) {
      EXPECT_EQ(started, in_order);
      EXPECT_EQ(threads.size(), 1u) << "a job that ended did not take the next on its thread";
    }
    EXPECT_LE(threads.size(), kJobs / 2) << "every job woke a thread of its own";
  }
}

// Work in two steps: the first lane's thread hands the second step on and takes its next job while
// the second step still runs; the second step sees the first one's result and may change it, runs
// only when asked to, and an exception of either step comes back to the coroutine.
TEST_F(BlockingCall, WorkInTwoStepsLeavesTheFirstLaneForItsNextJob) {
  asio::thread_pool pool(4);
  auto first_lane = BlockingLane::make(pool, 1);
  auto second_lane = BlockingLane::make(pool, 2);
  std::promise<void> second_may_end;
  std::shared_future<void> may_end = second_may_end.get_future().share();
  std::atomic<bool> next_first_step_ran{false};

  auto owned = std::make_shared<int>(0);
  auto steps = [&](int value, bool go_on, bool throw_first, bool throw_second) -> asio::awaitable<int> {
    auto first = [value, throw_first, owned](std::stop_token) -> int {
      if (throw_first) throw std::runtime_error("first failed");
      return value;
    };
    auto then = [go_on](const int&) { return go_on; };
    auto second = [throw_second, may_end, owned](int& got, std::stop_token) {
      may_end.wait();
      if (throw_second) throw std::runtime_error("second failed");
      got += 1;
    };
    co_return co_await run_blocking_in_turn(*first_lane, std::move(first), std::move(then), *second_lane,
                                            std::move(second));
  };
  auto start = [&](asio::awaitable<int> work) {
    auto result = std::make_shared<std::promise<int>>();
    auto future = result->get_future();
    asio::co_spawn(io_, std::move(work), [result](std::exception_ptr e, int value) {
      if (e) result->set_exception(e);
      else result->set_value(value);
    });
    return future;
  };

  auto held = start(steps(10, true, false, false));
  // The first lane is free while the second step of the first work waits.
  auto next_job = [&]() -> asio::awaitable<int> {
    co_return co_await run_blocking(*first_lane, [&] {
      next_first_step_ran = true;
      return 0;
    });
  };
  auto next = start(next_job());
  EXPECT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(next_first_step_ran.load());
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  second_may_end.set_value();
  EXPECT_EQ(held.get(), 11);

  EXPECT_EQ(start(steps(20, false, false, false)).get(), 20) << "the second step runs only when asked to";
  EXPECT_THROW(start(steps(30, true, true, false)).get(), std::runtime_error);
  EXPECT_THROW(start(steps(40, true, false, true)).get(), std::runtime_error);
  pool.join();
  EXPECT_EQ(owned.use_count(), 1) << "the steps' captures were released";
}

}  // namespace
}  // namespace launcher
