#pragma once
// Runs a coroutine on an io_context from a test's thread and waits for its value. Works for result
// types without a default constructor (asio's co_spawn wants one), such as Result<T>.
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace launcher::testing {

namespace detail {
template <class T>
asio::awaitable<std::optional<T>> wrap_optional(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}
}  // namespace detail

// The coroutine's value; an exception it throws is rethrown here.
template <class T>
T run_awaitable(asio::io_context& io, asio::awaitable<T> task) {
  return std::move(*asio::co_spawn(io, detail::wrap_optional(std::move(task)), asio::use_future).get());
}

}  // namespace launcher::testing
