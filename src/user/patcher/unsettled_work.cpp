/*
 * Shares ownership of work that outlives its run and lets a coroutine wait until all of it is
 * idle. Finished entries are dropped inside settled, which then awaits one remaining entry at a
 * time.
 */
#include "user/patcher/unsettled_work.hpp"

#include <utility>

namespace launcher {

void UnsettledWork::add(std::shared_ptr<InstallRounds> rounds) {
  if (!rounds || rounds->idle()) return;
  std::lock_guard lock(mutex_);
  rounds_.push_back(std::move(rounds));
}

void UnsettledWork::add(std::shared_ptr<OperationCount> tasks) {
  if (!tasks || tasks->idle()) return;
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(tasks));
}

asio::awaitable<void> UnsettledWork::settled() {
  // Starts over after each wait, so work added in the meantime is seen as well.
  for (;;) {
    // Owning copies, because the lock is released before the co_await and the lists may change
    // during the wait.
    std::shared_ptr<OperationCount> tasks;
    std::shared_ptr<InstallRounds> rounds;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(tasks_, [](const auto& t) { return t->idle(); });
      std::erase_if(rounds_, [](const auto& r) { return r->idle(); });
      if (!tasks_.empty()) {
        tasks = tasks_.front();
      } else if (!rounds_.empty()) {
        rounds = rounds_.front();
      } else {
        co_return;
      }
    }
    // Tasks first: a task left behind may still hand its file to a round.
    if (tasks) {
      co_await tasks->settled();
    } else {
      co_await rounds->settled();
    }
  }
}

}  // namespace launcher
