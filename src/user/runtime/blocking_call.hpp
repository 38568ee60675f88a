#pragma once
// Runs blocking work (a libcurl transfer, hashing, file copies) on the runtime's blocking pool from a
// coroutine, and resumes the coroutine on its own executor with the work's result.
//
//   auto digest = co_await run_blocking(runtime.blocking(), [&] { return hash_file(path); });
//
// The work may take a std::stop_token as its only argument: the token is requested when the awaiting
// coroutine is cancelled through its cancellation slot (a timer race with `||`, a cancelled
// co_spawn), so long work can end early. Work whose stop was asked before it began (it waited for a
// thread, or in a lane, when its coroutine was cancelled) does not run at all, and the coroutine gets
// operation_aborted: a job left behind by an ended operation touches nothing. Without a stop request
// the work always runs to its end. An exception thrown by the work is rethrown in the coroutine.
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/error.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/is_executor.hpp>
#include <asio/execution/executor.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace launcher {

namespace detail {

template <class Fn>
decltype(auto) invoke_blocking(Fn& fn, std::stop_token token) {
  if constexpr (std::is_invocable_v<Fn&, std::stop_token>) {
    return fn(std::move(token));
  } else {
    return fn();
  }
}

template <class Fn>
using blocking_result_t = std::decay_t<decltype(invoke_blocking(std::declval<std::decay_t<Fn>&>(), std::stop_token{}))>;

// Hands a job to a pool executor.
template <class PoolExecutor>
struct PostToPool {
  PoolExecutor pool;
  template <class Job>
  void operator()(Job job) const {
    asio::post(pool, std::move(job));
  }
};

// A stop source that the cancellation of `handler`'s operation sets.
template <class Handler>
std::shared_ptr<std::stop_source> stop_source_for(Handler& handler) {
  auto stop = std::make_shared<std::stop_source>();
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([stop](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) stop->request_stop();
    });
  }
  return stop;
}

// The failure of work that was not begun because its stop had been asked.
inline std::exception_ptr not_begun() { return std::make_exception_ptr(std::system_error(asio::error::operation_aborted)); }

// Starts `fn` through `submit` (which runs the job it is given on a thread for blocking work) and
// completes `handler` on the handler's own executor.
template <class Submit, class F, class Handler>
void start_blocking(const Submit& submit, std::unique_ptr<F> fn, Handler handler) {
  using R = blocking_result_t<F>;
  auto stop = stop_source_for(handler);
  // Keeps the awaiting side's executor alive until the handler has run.
  auto work = asio::make_work_guard(asio::get_associated_executor(handler));
  submit([fn = std::move(fn), handler = std::move(handler), work = std::move(work), stop]() mutable {
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
      try {
        if (stop->stop_requested()) {
          failure = not_begun();
        } else {
          invoke_blocking(*fn, stop->get_token());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      fn.reset();  // the work's captures go on the pool, before the coroutine resumes
      auto ex = work.get_executor();
      asio::post(ex, [handler = std::move(handler), failure, work = std::move(work)]() mutable {
        asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(failure);
      });
    } else {
      std::optional<R> result;
      try {
        if (stop->stop_requested()) {
          failure = not_begun();
        } else {
          result.emplace(invoke_blocking(*fn, stop->get_token()));
        }
      } catch (...) {
        failure = std::current_exception();
      }
      fn.reset();
      auto ex = work.get_executor();
      asio::post(ex,
                 [handler = std::move(handler), failure, result = std::move(result), work = std::move(work)]() mutable {
                   asio::get_associated_cancellation_slot(handler).clear();
                   std::move(handler)(failure, std::move(result));
                 });
    }
  });
}

template <class Submit>
class BlockingInitiation {
 public:
  explicit BlockingInitiation(Submit submit) : submit_(std::move(submit)) {}
  template <class Handler, class F>
  void operator()(Handler handler, std::unique_ptr<F> fn) const {
    start_blocking(submit_, std::move(fn), std::move(handler));
  }

 private:
  Submit submit_;
};

template <class R, class Submit, class F>
asio::awaitable<R> await_blocking(Submit submit, std::unique_ptr<F> fn) {
  BlockingInitiation<Submit> initiation(std::move(submit));
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        std::move(initiation), asio::use_awaitable, std::move(fn));
  } else {
    std::optional<R> result =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<R>)>(
            std::move(initiation), asio::use_awaitable, std::move(fn));
    co_return std::move(*result);
  }
}

template <class T>
struct is_unique_ptr : std::false_type {};
template <class T>
struct is_unique_ptr<std::unique_ptr<T>> : std::true_type {};

template <class Fn>
struct work_type {
  using type = std::decay_t<Fn>;
};
template <class T>
struct work_type<std::unique_ptr<T>> {
  using type = T;
};
template <class Fn>
using work_type_t = typename work_type<std::remove_cvref_t<Fn>>::type;

// The work of run_blocking as one unique_ptr, with the rule on temporaries below.
template <class Fn>
std::unique_ptr<work_type_t<Fn>> owned_work(Fn&& fn) {
  using F = work_type_t<Fn>;
  if constexpr (is_unique_ptr<std::remove_cvref_t<Fn>>::value) {
    static_assert(!std::is_lvalue_reference_v<Fn>, "pass the unique_ptr of the work with std::move");
    return std::move(fn);
  } else {
    static_assert(std::is_lvalue_reference_v<Fn> || std::is_trivially_destructible_v<F>,
                  "work that owns its captures must be passed as a named variable (g++ 12 destroys a "
                  "temporary lambda inside co_await twice); see run_blocking");
    return std::make_unique<F>(std::forward<Fn>(fn));
  }
}

}  // namespace detail

// Runs `fn` on the executor `pool` (an asio::thread_pool's executor) and returns its result in the
// awaiting coroutine, on the coroutine's executor.
//
// g++ 12 destroys a lambda (or any aggregate) that is created inside a co_await expression twice,
// the second time as a bitwise copy: a lambda that owns what it captures (a shared_ptr, a string, a
// path) would release it twice. So a temporary work function is accepted only when it owns nothing
// (it captures by reference or trivially destructible values):
//
//   co_await run_blocking(pool, [&] { return hash_file(path); });      // fine
//   auto work = [path, client] { ... };                                // owning: name it first,
//   co_await run_blocking(pool, work);                                 //   it is copied
//   co_await run_blocking(pool, std::make_unique<Work>(std::move(w)));  // move-only work
template <class PoolExecutor, class Fn>
requires(asio::execution::is_executor<PoolExecutor>::value || asio::is_executor<PoolExecutor>::value)
    asio::awaitable<detail::blocking_result_t<detail::work_type_t<Fn>>> run_blocking(PoolExecutor pool, Fn&& fn) {
  using R = detail::blocking_result_t<detail::work_type_t<Fn>>;
  return detail::await_blocking<R>(detail::PostToPool<PoolExecutor>{pool}, detail::owned_work(std::forward<Fn>(fn)));
}

template <class Fn>
asio::awaitable<detail::blocking_result_t<detail::work_type_t<Fn>>> run_blocking(asio::thread_pool& pool, Fn&& fn) {
  return run_blocking(pool.get_executor(), std::forward<Fn>(fn));
}

}  // namespace launcher
