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

#include <asio/thread_pool.hpp>

#include "user/runtime/blocking_call.hpp"

namespace launcher {

class BlockingLane : public std::enable_shared_from_this<BlockingLane> {
 public:
  static std::shared_ptr<BlockingLane> make(asio::thread_pool& pool, size_t width);

  size_t width() const { return width_; }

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

}  // namespace launcher
