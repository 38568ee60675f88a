#pragma once
// The wake-up of the game-server-panel task when the player switches the interface language. It
// holds at most one pending signal: a signal given while the task is not waiting (in the middle of
// a request) is kept and ends the task's next wait at once; several such signals count as one.
// Signalling is safe from any thread, the window's main thread included, while the task waits on a
// runtime worker.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace launcher {

class LanguageNotifier {
 public:
  // `executor`: where the waiting task runs (the runtime's io_context). The notifier must not outlive
  // that io_context.
  explicit LanguageNotifier(const asio::any_io_executor& executor);
  LanguageNotifier(const LanguageNotifier&) = delete;
  LanguageNotifier& operator=(const LanguageNotifier&) = delete;

  // Stores a signal unless one is already pending. Never blocks.
  void notify();

  // Ends when a signal is pending (at once) or arrives, and takes it. Cancellable: a wait that is
  // cancelled (a timer that won the race) takes no signal.
  asio::awaitable<void> wait();

 private:
  // One slot: a full slot already is the pending signal, so a send that finds it full is dropped.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> signal_;
};

}  // namespace launcher
