#pragma once
// The controller's command channel: unbounded, keeps the order of sending, senders on any thread
// (the window's main thread among them) that never block, and one receiver that awaits commands on
// the asynchronous runtime. The channel closes when every sender is gone; sends fail once the
// receiver is gone.
#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "user/channels/worker_command.hpp"

namespace launcher {

namespace detail {
struct WorkerCommandQueue;
struct WorkerCommandSenders;
}  // namespace detail

// A sending end. Copies are further senders of the same channel; the channel closes when the last
// copy is destroyed. A default-constructed sender belongs to no channel.
class WorkerCommandSender {
 public:
  WorkerCommandSender() = default;

  // Queues the command without waiting. False, with the command dropped, when the receiver is gone.
  bool send(WorkerCommand command) const;

  // Drops this copy (the channel closes with the last one).
  void reset() { senders_.reset(); }

 private:
  friend std::pair<WorkerCommandSender, class WorkerCommandReceiver> make_worker_command_channel(
      const asio::any_io_executor& executor);
  explicit WorkerCommandSender(std::shared_ptr<detail::WorkerCommandSenders> senders) : senders_(std::move(senders)) {}

  std::shared_ptr<detail::WorkerCommandSenders> senders_;
};

// The receiving end; move-only. Dropping it makes later sends fail.
class WorkerCommandReceiver {
 public:
  WorkerCommandReceiver(WorkerCommandReceiver&&) noexcept = default;
  WorkerCommandReceiver& operator=(WorkerCommandReceiver&&) noexcept;
  WorkerCommandReceiver(const WorkerCommandReceiver&) = delete;
  WorkerCommandReceiver& operator=(const WorkerCommandReceiver&) = delete;
  ~WorkerCommandReceiver();

  // The next command in the order sent; nothing once the channel is closed and drained. Only one
  // receive may wait at a time.
  asio::awaitable<std::optional<WorkerCommand>> receive();

  // The next command without waiting; nothing when none is queued.
  std::optional<WorkerCommand> try_receive();

 private:
  friend std::pair<WorkerCommandSender, WorkerCommandReceiver> make_worker_command_channel(
      const asio::any_io_executor& executor);
  explicit WorkerCommandReceiver(std::shared_ptr<detail::WorkerCommandQueue> queue) : queue_(std::move(queue)) {}
  void close();

  std::shared_ptr<detail::WorkerCommandQueue> queue_;
};

// A new channel whose receiver waits on `executor`.
std::pair<WorkerCommandSender, WorkerCommandReceiver> make_worker_command_channel(
    const asio::any_io_executor& executor);

}  // namespace launcher
