#pragma once
// The operations of one owner that are still going (the tasks of a download run, which may outlive
// the run), and a wait until none is left. Safe from any thread.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include "user/runtime/wakeup.hpp"

namespace launcher {

class OperationCount {
 public:
  void begin();
  // Wakes every waiter when the last operation ends.
  void end();
  bool idle() const;
  // Returns once no operation is going (at once when none is). Cancelling the awaiting coroutine
  // stops the wait.
  asio::awaitable<void> settled();

 private:
  mutable std::mutex mutex_;
  size_t going_ = 0;
  std::vector<std::shared_ptr<Wake>> waiters_;
};

}  // namespace launcher
