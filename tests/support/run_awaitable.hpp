#pragma once
// Runs a coroutine on an io_context served by other threads (a Runtime's) and waits for its result.
#include <exception>
#include <future>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace launcher::testing {

template <class T>
T run_awaitable(asio::io_context& io, asio::awaitable<T> work) {
  std::promise<T> done;
  auto result = done.get_future();
  asio::co_spawn(
      io,
      [work = std::move(work), &done]() mutable -> asio::awaitable<void> {
        try {
          done.set_value(co_await std::move(work));
        } catch (...) {
          done.set_exception(std::current_exception());
        }
      },
      asio::detached);
  return result.get();
}

}  // namespace launcher::testing
