#pragma once
// What ended download runs left still going: install rounds that still flush or rename, and tasks
// whose blocking job (a transfer, an unpacking, a hashing) still runs. A cancelled or failed run, and
// its job, end without waiting for them; the next job waits for them before it removes stale partial
// downloads, and the next download run before it starts, so neither meets a temporary name that one
// of them will still write, flush or rename.
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include "user/patcher/install_rounds.hpp"
#include "user/runtime/operation_count.hpp"

namespace launcher {

class UnsettledWork {
 public:
  void add(std::shared_ptr<InstallRounds> rounds);
  void add(std::shared_ptr<OperationCount> tasks);
  // Returns once everything added has settled. Cancelling the awaiting coroutine stops the wait.
  asio::awaitable<void> settled();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<InstallRounds>> rounds_;
  std::vector<std::shared_ptr<OperationCount>> tasks_;
};

}  // namespace launcher
