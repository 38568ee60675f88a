/*
 * Counts operations under a lock and wakes waiting coroutines when the count falls to zero.
 * settled() checks the count and registers its Wake under one lock, so the last end() cannot slip
 * in between.
 */
#include "user/runtime/operation_count.hpp"

#include <system_error>
#include <utility>

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace launcher {

void OperationCount::begin() {
  std::lock_guard lock(mutex_);
  ++going_;
}

void OperationCount::end() {
  std::vector<std::shared_ptr<Wake>> woken;
  {
    std::lock_guard lock(mutex_);
    if (going_ > 0) --going_;
    if (going_ == 0) woken = std::exchange(waiters_, {});
  }
  for (const auto& waiter : woken) waiter->send();
}

bool OperationCount::idle() const {
  std::lock_guard lock(mutex_);
  return going_ == 0;
}

asio::awaitable<void> OperationCount::settled() {
  // Room for one value keeps a wake sent before async_receive starts; without it try_send would
  // fail and the wait would hang.
  Wakeup channel(co_await asio::this_coro::executor, 1);
  auto woken = std::make_shared<Wake>();
  const Attached attached(*woken, channel);
  {
    std::lock_guard lock(mutex_);
    if (going_ == 0) co_return;
    waiters_.push_back(woken);
  }
  asio::error_code ec;
  co_await channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw std::system_error(asio::error::operation_aborted);
}

}  // namespace launcher
