#include "user/patcher/install_rounds.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/file_install.hpp"
#include "platform/file_io.hpp"
#include "user/runtime/exception_text.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// The text of a failure that is no standard exception.
constexpr std::string_view kOtherThrow = "non-standard exception";

// Wakes one coroutine from the round's thread (the flag carries nothing).
using Wakeup = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// One file waiting for its round. The round fills `outcome` and then wakes the waiter.
struct Waiter {
  Waiter(const asio::any_io_executor& executor, fs::path from, fs::path to, std::vector<fs::path> after)
      : source(std::move(from)), target(std::move(to)), leftovers(std::move(after)), woken(executor, 1) {}
  fs::path source;
  fs::path target;
  std::vector<fs::path> leftovers;
  InstallOutcome outcome;
  Wakeup woken;
};

using Batch = std::vector<std::shared_ptr<Waiter>>;

// Runs `work(i)` for every i below `count`, on the calling thread and on up to `threads - 1` helpers
// of `pool`, and returns when all are done. A helper that starts after the work is gone finds
// nothing left and only lets go of the shared record.
void spread(asio::thread_pool& pool, size_t count, size_t threads, const std::function<void(size_t)>& work) {
  struct Shared {
    explicit Shared(size_t n, const std::function<void(size_t)>& w) : count(n), left(n), work(&w) {}
    const size_t count;
    std::atomic<size_t> next{0};
    std::atomic<size_t> left;
    const std::function<void(size_t)>* work;  // valid while `left` is above 0
    std::mutex mutex;
    std::condition_variable all_done;

    void take() {
      for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
        (*work)(i);
        if (left.fetch_sub(1) == 1) {
          std::lock_guard lock(mutex);
          all_done.notify_all();
        }
      }
    }
  };
  if (count == 0) return;
  auto shared = std::make_shared<Shared>(count, work);
  const size_t helpers = std::min(count, std::max<size_t>(threads, 1)) - 1;
  for (size_t h = 0; h < helpers; ++h) asio::post(pool, [shared] { shared->take(); });
  shared->take();
  std::unique_lock lock(shared->mutex);
  shared->all_done.wait(lock, [&] { return shared->left.load() == 0; });
}

// A step's outcome, with a throw as its error text.
template <class Step>
Status guarded(Step&& step) {
  try {
    return step();
  } catch (...) {
    return make_error(exception_text(std::current_exception(), kOtherThrow));
  }
}

}  // namespace

struct InstallRounds::State {
  State(asio::thread_pool& p, InstallRoundSteps s) : pool(p), steps(std::move(s)) {}

  asio::thread_pool& pool;
  const InstallRoundSteps steps;
  std::mutex mutex;
  Batch pending;         // joined since the running round took its files
  bool leading = false;  // a round runs (or is about to)
  // Woken once `leading` falls back to false.
  std::vector<std::shared_ptr<Wakeup>> settle_waiters;

  // Takes rounds while files are waiting; runs on the blocking pool.
  void lead() {
    for (;;) {
      Batch batch;
      {
        std::unique_lock lock(mutex);
        if (pending.empty()) {
          leading = false;
          auto settled = std::move(settle_waiters);
          settle_waiters.clear();
          lock.unlock();
          for (const auto& waiter : settled) (void)waiter->try_send(asio::error_code{}, true);
          return;
        }
        batch.swap(pending);
      }
      run_round(batch);
      for (const auto& waiter : batch) (void)waiter->woken.try_send(asio::error_code{}, true);
    }
  }

  // A step that reports nothing (a hint, a folder flush): the test's when set, else the platform's.
  static void unreported(const std::function<void(const fs::path&)>& step, void (*platform_step)(const fs::path&),
                         const fs::path& path) {
    (void)guarded([&] {
      if (step) {
        step(path);
      } else {
        platform_step(path);
      }
      return Status{};
    });
  }
  void start_flush(const fs::path& file) const { unreported(steps.start_flush, &platform::start_flush, file); }
  Status flush_file(const fs::path& file) const {
    return guarded([&] { return steps.flush_file ? steps.flush_file(file) : platform::flush_file(file); });
  }
  Status rename(const fs::path& from, const fs::path& to) const {
    return guarded([&] { return steps.rename ? steps.rename(from, to) : platform::rename_file(from, to); });
  }
  void flush_folder(const fs::path& folder) const { unreported(steps.flush_folder, &platform::flush_folder, folder); }
  template <class Hook>
  static void notify(const Hook& hook, const Batch& batch) {
    if (!hook) return;
    std::vector<fs::path> targets;
    targets.reserve(batch.size());
    for (const auto& waiter : batch) targets.push_back(waiter->target);
    try {
      hook(targets);
    } catch (...) {
      // A watcher's fault is not the round's.
    }
  }

  void run_round(const Batch& batch) {
    // 0. The writing of every file is started before any flush waits: the file system then takes
    //    them all in its first commit, and the flushes that follow find little left to wait for.
    //    (Measured here with rounds of 128 files: 2.5 times faster on a journalled file system.)
    spread(pool, batch.size(), kInstallRoundFlushers, [&](size_t i) { start_flush(batch[i]->source); });

    // 1. Every file's bytes to disk, several at once.
    spread(pool, batch.size(), kInstallRoundFlushers, [&](size_t i) {
      Waiter& w = *batch[i];
      w.outcome.status = flush_file(w.source);
      w.outcome.stage = InstallStage::Flush;
    });
    notify(steps.after_flushes, batch);

    // 2. Only a flushed file gets its final name.
    std::set<fs::path> folders;
    for (const auto& waiter : batch) {
      Waiter& w = *waiter;
      if (!w.outcome.status.ok()) continue;
      w.outcome.stage = InstallStage::Rename;
      w.outcome.status = rename(w.source, w.target);
      if (!w.outcome.status.ok()) continue;
      folders.insert(w.target.parent_path());
      for (const auto& leftover : w.leftovers) (void)platform::remove_file(leftover);
    }
    notify(steps.after_renames, batch);

    // 3. Each folder that gained an entry, once.
    const std::vector<fs::path> list(folders.begin(), folders.end());
    spread(pool, list.size(), kInstallRoundFlushers, [&](size_t i) { flush_folder(list[i]); });
  }
};

InstallRounds::InstallRounds(asio::thread_pool& pool, InstallRoundSteps steps)
    : state_(std::make_shared<State>(pool, std::move(steps))) {}

InstallRounds::~InstallRounds() = default;

asio::awaitable<InstallOutcome> InstallRounds::install(fs::path source, fs::path target,
                                                       std::vector<fs::path> leftovers) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor, std::move(source), std::move(target), std::move(leftovers));
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->pending.push_back(waiter);
    start = !std::exchange(state_->leading, true);
  }
  if (start) asio::post(state_->pool, [state = state_] { state->lead(); });

  asio::error_code ec;
  co_await waiter->woken.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw std::system_error(asio::error::operation_aborted);
  co_return waiter->outcome;
}

asio::awaitable<void> InstallRounds::settled() {
  auto woken = std::make_shared<Wakeup>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->leading) co_return;
    state_->settle_waiters.push_back(woken);
  }
  asio::error_code ec;
  co_await woken->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw std::system_error(asio::error::operation_aborted);
}

}  // namespace launcher
