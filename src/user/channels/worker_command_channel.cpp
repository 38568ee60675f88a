/*
 * Carries commands from sending threads to one coroutine. A command goes into a deque under a
 * mutex, then a token goes into the wake channel; the coroutine takes commands under the same
 * mutex and awaits a token only when the deque is empty. The end of the last sender and the
 * closing of the receiver are each recorded by a flag under that mutex. Commands already queued
 * are still delivered after the senders have gone, but are discarded when the receiver goes.
 */
#include "user/channels/worker_command_channel.hpp"

#include <deque>
#include <mutex>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace launcher::detail {

// The commands sit in a locked queue; a one-slot channel only wakes the receiver. A wake-up that
// finds the slot already full is dropped, since the receiver then drains the queue anyway.
struct WorkerCommandQueue {
  explicit WorkerCommandQueue(const asio::any_io_executor& executor) : wake(executor, 1) {}

  bool push(WorkerCommand command) {
    {
      // The check and the push share one lock, so no command can slip in after close() has emptied
      // the queue. The lock ends before the wake-up is sent.
      std::lock_guard lock(mutex);
      if (receiver_gone) return false;
      commands.push_back(std::move(command));
    }
    (void)wake.try_send(asio::error_code{}, true);
    return true;
  }

  void close_senders() {
    {
      std::lock_guard lock(mutex);
      senders_gone = true;
    }
    (void)wake.try_send(asio::error_code{}, true);
  }

  // Guards the deque and both flags; `wake` is a concurrent channel and does its own locking.
  std::mutex mutex;
  std::deque<WorkerCommand> commands;
  bool senders_gone = false;
  bool receiver_gone = false;
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> wake;
};

// Shared by every copy of a sender: the last copy to go closes the channel.
struct WorkerCommandSenders {
  explicit WorkerCommandSenders(std::shared_ptr<WorkerCommandQueue> q) : queue(std::move(q)) {}
  ~WorkerCommandSenders() { queue->close_senders(); }
  WorkerCommandSenders(const WorkerCommandSenders&) = delete;
  WorkerCommandSenders& operator=(const WorkerCommandSenders&) = delete;

  // Keeps the queue alive after the receiver has gone, so that a late send can still read
  // receiver_gone.
  std::shared_ptr<WorkerCommandQueue> queue;
};

}  // namespace launcher::detail

namespace launcher {

bool WorkerCommandSender::send(WorkerCommand command) const {
  if (!senders_) return false;
  return senders_->queue->push(std::move(command));
}

WorkerCommandReceiver& WorkerCommandReceiver::operator=(WorkerCommandReceiver&& other) noexcept {
  if (this != &other) {
    // The channel held so far must be closed first, or its senders would go on queueing commands
    // that nobody takes.
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

WorkerCommandReceiver::~WorkerCommandReceiver() { close(); }

void WorkerCommandReceiver::close() {
  // A moved-from receiver holds no queue, so its destructor closes nothing.
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_gone = true;
  queue_->commands.clear();
}

std::optional<WorkerCommand> WorkerCommandReceiver::try_receive() {
  if (!queue_) return std::nullopt;
  std::lock_guard lock(queue_->mutex);
  if (queue_->commands.empty()) return std::nullopt;
  WorkerCommand command = std::move(queue_->commands.front());
  queue_->commands.pop_front();
  return command;
}

asio::awaitable<std::optional<WorkerCommand>> WorkerCommandReceiver::receive() {
  // This copy keeps the queue alive across the await, whatever happens to the receiver object
  // meanwhile.
  auto queue = queue_;
  if (!queue) co_return std::nullopt;
  for (;;) {
    {
      // Scoped so that the mutex is free during the await. A token left over from a command
      // already taken only costs one more pass through the loop.
      std::lock_guard lock(queue->mutex);
      if (!queue->commands.empty()) {
        WorkerCommand command = std::move(queue->commands.front());
        queue->commands.pop_front();
        co_return command;
      }
      if (queue->senders_gone) co_return std::nullopt;
    }
    (void)co_await queue->wake.async_receive(asio::use_awaitable);
  }
}

std::pair<WorkerCommandSender, WorkerCommandReceiver> make_worker_command_channel(
    const asio::any_io_executor& executor) {
  auto queue = std::make_shared<detail::WorkerCommandQueue>(executor);
  auto senders = std::make_shared<detail::WorkerCommandSenders>(queue);
  return {WorkerCommandSender(std::move(senders)), WorkerCommandReceiver(std::move(queue))};
}

}  // namespace launcher
