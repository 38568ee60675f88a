#pragma once
// The handle of a running update job: the job runs as a task of its own on a strand of the
// runtime; the handle tells whether it has finished, waits for its end with a time limit, and
// aborts it. A job that ends with an exception is reported as a fatal error of its task and sends
// UiEvent::Error with the exception's text, so the window leaves its busy state; an aborted job
// sends nothing.
#include <chrono>
#include <functional>
#include <memory>
#include <source_location>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "user/channels/ui_event_channel.hpp"

namespace launcher {

namespace detail {
struct UpdateJobState;
}

class UpdateJobHandle {
 public:
  // Starts `job` on a new strand of `executor`. `window` receives the error event of an abnormal end;
  // `ended`, when given, is called on the strand once the task has ended, after its last event.
  static UpdateJobHandle start(const asio::any_io_executor& executor, asio::awaitable<void> job, UiEventSender window,
                               std::function<void()> ended = {},
                               const std::source_location& where = std::source_location::current());

  // True once the job's task has ended (normally, with an exception, or aborted).
  bool finished() const;

  // Waits until the job has ended or `limit` has passed; true when it ended in time.
  asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) const;

  // Cancels the job's task at its current or next wait; it ends without a final event. Safe from
  // any thread; returns without waiting.
  void abort() const;

 private:
  explicit UpdateJobHandle(std::shared_ptr<detail::UpdateJobState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::UpdateJobState> state_;
};

}  // namespace launcher
