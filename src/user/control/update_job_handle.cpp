#include "user/control/update_job_handle.hpp"

#include <atomic>
#include <exception>
#include <string>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "user/runtime/crash_handler.hpp"
#include "user/runtime/exception_text.hpp"

namespace launcher::detail {

struct UpdateJobState {
  explicit UpdateJobState(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), done(strand, 1) {}

  // The job's task and every emission of its cancellation signal run here, so the signal is never
  // touched by two threads at once.
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
  std::atomic<bool> aborted{false};
  // Holds one wake-up once the job has ended.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> done;
};

}  // namespace launcher::detail

namespace launcher {
namespace {

// The text of a failure that is no standard exception.
constexpr std::string_view kOtherThrow = "неизвестная ошибка";

}  // namespace

UpdateJobHandle UpdateJobHandle::start(const asio::any_io_executor& executor, asio::awaitable<void> job,
                                       UiEventSender window, std::function<void()> ended,
                                       const std::source_location& where) {
  auto state = std::make_shared<detail::UpdateJobState>(executor);
  auto on_end = [state, window = std::move(window), ended = std::move(ended), where](std::exception_ptr error) {
    if (error && !state->aborted.load()) {
      report_failure(error, where);
      send_ui_event(window, UiEvent::Error{exception_text(error, kOtherThrow)});
    }
    state->finished.store(true);
    (void)state->done.try_send(asio::error_code{}, true);
    if (ended) ended();
  };
  asio::co_spawn(state->strand, std::move(job), asio::bind_cancellation_slot(state->signal.slot(), std::move(on_end)));
  return UpdateJobHandle(std::move(state));
}

bool UpdateJobHandle::finished() const { return state_->finished.load(); }

asio::awaitable<bool> UpdateJobHandle::wait_for(std::chrono::steady_clock::duration limit) const {
  using namespace asio::experimental::awaitable_operators;
  auto state = state_;
  if (state->finished.load()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (state->done.async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

void UpdateJobHandle::abort() const {
  auto state = state_;
  state->aborted.store(true);
  // A task that has already ended is left alone: its signal then has nobody to reach.
  asio::post(state->strand, [state] {
    if (!state->finished.load()) state->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace launcher
