#pragma once
// A lane of blocking work: at most `width` jobs of the lane run at once on the blocking pool, and a
// job that ends takes the next one waiting on the same thread. Work that arrives as fast as it is
// done (one transfer after another) so never waits for a sleeping thread to be woken, and the lane
// bounds how much of it runs at once.
//
//   auto lane = BlockingLane::make(runtime.blocking(), 4);
//   auto body = co_await run_blocking(*lane, [&] { return transfer(url); });
//
// run_blocking on a lane keeps the rules of run_blocking on the pool (stop token, exceptions,
// owning work passed by name). Jobs start in the order they were given.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <asio/thread_pool.hpp>

#include "user/runtime/blocking_call.hpp"

namespace launcher {

class BlockingLane : public std::enable_shared_from_this<BlockingLane> {
 public:
  static std::shared_ptr<BlockingLane> make(asio::thread_pool& pool, size_t width);

  size_t width() const { return width_; }
  // Jobs handed to the lane that have not begun.
  size_t waiting();

  // Runs `job` on the lane: at once on a new pool thread while fewer than `width` run, else after
  // the jobs before it. Safe from any thread.
  template <class Job>
  void submit(Job job) {
    push(std::make_unique<JobOf<Job>>(std::move(job)));
  }

  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };

 private:
  template <class F>
  struct JobOf final : Job {
    explicit JobOf(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };

  BlockingLane(asio::thread_pool& pool, size_t width) : pool_(pool), width_(width == 0 ? 1 : width) {}
  void push(std::unique_ptr<Job> job);
  // Runs jobs until none is waiting.
  void drain();

  asio::thread_pool& pool_;
  const size_t width_;
  std::mutex mutex_;
  std::deque<std::unique_ptr<Job>> waiting_;
  size_t running_ = 0;  // threads taking the lane's jobs
};

namespace detail {
struct SubmitToLane {
  std::shared_ptr<BlockingLane> lane;
  template <class Job>
  void operator()(Job job) const {
    lane->submit(std::move(job));
  }
};
}  // namespace detail

// run_blocking, with the work on `lane`.
template <class Fn>
asio::awaitable<detail::blocking_result_t<detail::work_type_t<Fn>>> run_blocking(BlockingLane& lane, Fn&& fn) {
  using R = detail::blocking_result_t<detail::work_type_t<Fn>>;
  return detail::await_blocking<R>(detail::SubmitToLane{lane.shared_from_this()},
                                   detail::owned_work(std::forward<Fn>(fn)));
}

namespace detail {

// The steps of run_blocking_in_turn and what they share on their way.
template <class R, class First, class Then, class Second>
struct InTurn {
  First first;
  Then then;
  Second second;
};

template <class R, class Steps, class Handler>
void start_in_turn(std::shared_ptr<BlockingLane> first_lane, std::shared_ptr<BlockingLane> second_lane,
                   std::unique_ptr<Steps> steps, Handler handler) {
  auto stop = stop_source_for(handler);
  auto work = asio::make_work_guard(asio::get_associated_executor(handler));
  struct State {
    std::unique_ptr<Steps> steps;
    Handler handler;
    decltype(work) guard;
    std::shared_ptr<std::stop_source> stop;
    std::optional<R> result{};
    std::exception_ptr failure{};
  };
  auto state = std::make_shared<State>(State{std::move(steps), std::move(handler), std::move(work), stop});
  // The steps' captures go on the pool, before the coroutine resumes.
  auto finish = [](const std::shared_ptr<State>& st) {
    st->steps.reset();
    auto ex = st->guard.get_executor();
    asio::post(ex, [st]() mutable {
      asio::get_associated_cancellation_slot(st->handler).clear();
      auto guard = std::move(st->guard);
      std::move(st->handler)(st->failure, std::move(st->result));
    });
  };
  // A step whose stop was asked before it began does not run (as with run_blocking).
  first_lane->submit([state, second_lane = std::move(second_lane), finish]() mutable {
    try {
      if (state->stop->stop_requested()) {
        state->failure = not_begun();
      } else {
        state->result.emplace(invoke_blocking(state->steps->first, state->stop->get_token()));
      }
    } catch (...) {
      state->failure = std::current_exception();
    }
    if (state->failure) return finish(state);
    try {
      if (!state->steps->then(*state->result)) return finish(state);
      second_lane->submit([state, finish]() mutable {
        try {
          if (state->stop->stop_requested()) {
            state->failure = not_begun();
          } else {
            state->steps->second(*state->result, state->stop->get_token());
          }
        } catch (...) {
          state->failure = std::current_exception();
        }
        finish(state);
      });
    } catch (...) {
      state->failure = std::current_exception();
      finish(state);
    }
  });
}

template <class R, class Steps>
asio::awaitable<R> await_in_turn(std::shared_ptr<BlockingLane> first_lane, std::shared_ptr<BlockingLane> second_lane,
                                 std::unique_ptr<Steps> steps) {
  auto initiation = [first_lane, second_lane](auto handler, std::unique_ptr<Steps> s) {
    start_in_turn<R>(first_lane, second_lane, std::move(s), std::move(handler));
  };
  std::optional<R> result =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<R>)>(
          std::move(initiation), asio::use_awaitable, std::move(steps));
  co_return std::move(*result);
}

}  // namespace detail

// Blocking work in two steps: `first` (it may take the stop token) on `first_lane`, and then, when
// `then` (its result) says so, `second` (its result by reference, the stop token) on `second_lane`,
// handed over by the first step's thread itself (which takes its lane's next job meanwhile), without
// a trip back to the runtime. The result of `first`, as `second` left it, returns to the coroutine.
// An exception of either step is rethrown there. The steps are moved in (what they capture is theirs).
// (Taken by reference and moved from, so that no step is a temporary of the co_await expression: see
// run_blocking.)
template <class First, class Then, class Second>
asio::awaitable<detail::blocking_result_t<std::decay_t<First>>> run_blocking_in_turn(BlockingLane& first_lane,
                                                                                 First&& first, Then&& then,
                                                                                 BlockingLane& second_lane,
                                                                                 Second&& second) {
  static_assert(!std::is_lvalue_reference_v<First> && !std::is_lvalue_reference_v<Then> &&
                    !std::is_lvalue_reference_v<Second>,
                "move the steps in");
  using R = detail::blocking_result_t<std::decay_t<First>>;
  using Steps = detail::InTurn<R, std::decay_t<First>, std::decay_t<Then>, std::decay_t<Second>>;
  return detail::await_in_turn<R>(
      first_lane.shared_from_this(), second_lane.shared_from_this(),
      std::make_unique<Steps>(Steps{std::move(first), std::move(then), std::move(second)}));
}

}  // namespace launcher
