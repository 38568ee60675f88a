#include "user/patcher/install_rounds.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/file_install.hpp"
#include "platform/file_io.hpp"
#include "platform/file_metadata.hpp"
#include "platform/file_system_flush.hpp"
#include "user/runtime/exception_text.hpp"
#include "user/runtime/wakeup.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// The text of a failure that is no standard exception.
constexpr std::string_view kOtherThrow = "non-standard exception";

// One file waiting for its round. The round fills `outcome` and then wakes the waiter.
struct Waiter {
  explicit Waiter(InstallRequest r) : request(std::move(r)) {}
  InstallRequest request;
  InstallOutcome outcome;
  Wake woken;
};

using Batch = std::vector<std::shared_ptr<Waiter>>;

// Runs `work(i)` for every i below `count`, on the calling thread and on up to `threads - 1` helpers
// of `pool`, and returns when all are done. A helper that starts after the work is gone finds
// nothing left and only lets go of the shared record; a helper that cannot be posted leaves its
// share to the others.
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
  for (size_t h = 0; h < helpers; ++h) {
    try {
      asio::post(pool, [shared] { shared->take(); });
    } catch (...) {
      break;
    }
  }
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

// True when `path` is `folder` or lies below it.
bool within(const fs::path& path, const fs::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

// `folder`, or where it does not exist yet (a first install makes it), the nearest folder above it
// that does: the same file system, unless a mount point lies between (then the files are not on it
// and go file by file).
fs::path nearest_existing_folder(const fs::path& folder) {
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::is_directory(p, ec) || p == p.parent_path()) return p;
  }
  return fs::path(".");
}

}  // namespace

struct InstallRounds::State {
  State(asio::thread_pool& p, InstallRoundSteps s, InstallRoundSettings r)
      : pool(p), steps(std::move(s)), settings(std::move(r)) {}

  asio::thread_pool& pool;
  const InstallRoundSteps steps;
  const InstallRoundSettings settings;
  mutable std::mutex mutex;
  Batch pending;         // joined since the running round took its files
  bool leading = false;  // a round runs (or is about to)
  // Woken once `leading` falls back to false.
  std::vector<std::shared_ptr<Wake>> settle_waiters;
  // Folders made for the run's files whose entry in their parent is not known to be on disk yet,
  // each with the number of the announcement that told it last: a round forgets a folder only when
  // no announcement came after the one it flushed for.
  std::map<fs::path, uint64_t> made_folders;
  uint64_t announcements = 0;

  // The file system's flush handle, opened with the run before its first write, so that a write
  // error of any of the run's files is reported to it (and not taken first by another program's
  // flush). Only the leader uses it.
  std::optional<platform::FileSystemFlush> file_system;

  // Takes rounds while files are waiting; runs on the blocking pool. A fault of a round fails that
  // round's files with its text; the next round goes on.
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
          for (const auto& waiter : settled) waiter->send();
          return;
        }
        batch.swap(pending);
      }
      try {
        run_round(batch);
      } catch (...) {
        const std::string text = exception_text(std::current_exception(), kOtherThrow);
        for (const auto& waiter : batch) waiter->outcome.status = make_error(text);
      }
      for (const auto& waiter : batch) waiter->woken.send();
    }
  }

  // Takes a waiter that no round has taken yet out of the queue.
  void withdraw(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex);
    auto it = std::find(pending.begin(), pending.end(), waiter);
    if (it != pending.end()) pending.erase(it);
  }

  void start_flush(const InstallRequest& file) const {
    try {
      if (steps.start_flush) {
        steps.start_flush(file.source);
      } else if (file.opened) {
        file.opened->start_writeback(0, 0);
      } else {
        platform::start_flush(file.source);
      }
    } catch (...) {
      // A hint only: the flush that follows reports.
    }
  }
  Status flush_file(const InstallRequest& file) const {
    return guarded([&] {
      if (steps.flush_file) return steps.flush_file(file.source);
      return file.opened ? file.opened->sync() : platform::flush_file(file.source);
    });
  }
  Status rename(const fs::path& from, const fs::path& to) const {
    return guarded([&] { return steps.rename ? steps.rename(from, to) : platform::rename_file(from, to); });
  }
  Status flush_folder(const fs::path& folder) const {
    return guarded([&] { return steps.flush_folder ? steps.flush_folder(folder) : platform::flush_folder(folder); });
  }
  Status flush_file_system() const {
    return guarded([&] { return steps.flush_file_system ? steps.flush_file_system() : file_system->flush(); });
  }
  template <class Hook>
  static void notify(const Hook& hook, const Batch& batch) {
    if (!hook) return;
    std::vector<fs::path> targets;
    targets.reserve(batch.size());
    for (const auto& waiter : batch) targets.push_back(waiter->request.target);
    hook(targets);
  }

  // Whether this round flushes the whole file system (for the files and folders on it).
  bool whole_file_system(const Batch& batch) {
    if (settings.flush == InstallFlush::OneByOne) return false;
    if (steps.flush_file_system) return true;
    if (!file_system) return false;
    if (settings.flush == InstallFlush::FileSystem) return true;
    // A round that its flushers take in one go costs no more file by file (and less on a journalled
    // file system, where two file-system flushes make two commits).
    if (batch.size() <= kInstallRoundFlushers) return false;
    uint64_t own = 0;
    for (const auto& waiter : batch) {
      if (waiter->request.written) own += waiter->request.written->length;
    }
    const std::optional<uint64_t> unwritten = platform::unwritten_system_bytes();
    return unwritten && *unwritten <= own + kFileSystemFlushForeignBytes;
  }
  bool on_file_system(const std::optional<platform::FileIdentity>& written) const {
    if (steps.flush_file_system) return true;
    return written && written->device == file_system->device();
  }
  bool folder_on_file_system(const fs::path& folder) const {
    if (steps.flush_file_system) return true;
    auto metadata = platform::read_file_metadata(folder.empty() ? fs::path(".") : folder);
    return metadata && metadata->device == file_system->device();
  }

  // Every listed file's bytes to disk, one by one (several at once).
  void flush_each(const Batch& batch, const std::vector<size_t>& files) {
    spread(pool, files.size(), kInstallRoundFlushers,
           [&](size_t i) { start_flush(batch[files[i]]->request); });
    spread(pool, files.size(), kInstallRoundFlushers, [&](size_t i) {
      Waiter& w = *batch[files[i]];
      w.outcome.status = flush_file(w.request);
    });
  }
  // Every listed folder's entries to disk, one by one (several at once); the failures by folder.
  std::map<fs::path, Status> flush_each(const std::vector<fs::path>& folders) {
    std::vector<Status> results(folders.size());
    spread(pool, folders.size(), kInstallRoundFlushers, [&](size_t i) { results[i] = flush_folder(folders[i]); });
    std::map<fs::path, Status> failed;
    for (size_t i = 0; i < folders.size(); ++i) {
      if (!results[i].ok()) failed.emplace(folders[i], std::move(results[i]));
    }
    return failed;
  }

  void run_round(const Batch& batch) {
    bool whole = whole_file_system(batch);
    std::vector<size_t> alone;  // files flushed one by one
    std::vector<size_t> shared;
    for (size_t i = 0; i < batch.size(); ++i) {
      batch[i]->outcome.stage = InstallStage::Flush;
      (whole && on_file_system(batch[i]->request.written) ? shared : alone).push_back(i);
    }

    // 1. Every file's bytes to disk: the whole file system at once, or each file's own. When the
    //    whole file system reports an error, the rest of the round goes one by one.
    if (!shared.empty() && !flush_file_system().ok()) {
      whole = false;
      alone.insert(alone.end(), shared.begin(), shared.end());
    }
    flush_each(batch, alone);
    notify(steps.after_flushes, batch);

    // 2. Only a flushed file gets its final name, and only while the name holds the file verified.
    std::set<fs::path> folders;
    for (const auto& waiter : batch) {
      Waiter& w = *waiter;
      if (!w.outcome.status.ok()) continue;
      w.outcome.stage = InstallStage::Rename;
      if (w.request.written) {
        w.outcome.status = guarded([&] { return platform::check_same_file(w.request.source, *w.request.written); });
        if (!w.outcome.status.ok()) continue;
      }
      w.outcome.status = rename(w.request.source, w.request.target);
      if (!w.outcome.status.ok()) continue;
      folders.insert(w.request.target.parent_path());
      for (const auto& leftover : w.request.leftovers) (void)platform::remove_file(leftover);
    }
    notify(steps.after_renames, batch);

    // 3. Each folder that gained an entry, and the parent of each folder made since the last
    //    round, once: the whole file system at once where the files are on it, else each folder.
    std::map<fs::path, uint64_t> made;
    {
      std::lock_guard lock(mutex);
      made = made_folders;
    }
    for (const auto& [folder, told] : made) folders.insert(folder.parent_path());
    std::vector<fs::path> each;
    bool any_shared = false;
    for (const auto& folder : folders) {
      const bool on_it = whole && folder_on_file_system(folder);
      any_shared = any_shared || on_it;
      if (!on_it) each.push_back(folder);
    }
    if (any_shared && !flush_file_system().ok()) each.assign(folders.begin(), folders.end());
    const std::map<fs::path, Status> failed = flush_each(each);

    // A file counts as installed only once the entries that lead to it are on disk.
    for (const auto& waiter : batch) {
      Waiter& w = *waiter;
      if (!w.outcome.status.ok()) continue;
      const fs::path folder = w.request.target.parent_path();
      if (auto it = failed.find(folder); it != failed.end()) {
        w.outcome = InstallOutcome{it->second, InstallStage::Folder};
        continue;
      }
      for (const auto& [m, told] : made) {
        auto parent = failed.find(m.parent_path());
        if (parent != failed.end() && within(folder, m)) {
          w.outcome = InstallOutcome{parent->second, InstallStage::Folder};
          break;
        }
      }
    }
    std::lock_guard lock(mutex);
    for (const auto& [m, told] : made) {
      auto it = made_folders.find(m);
      if (it != made_folders.end() && it->second == told && failed.count(m.parent_path()) == 0) made_folders.erase(it);
    }
  }
};

InstallRounds::InstallRounds(asio::thread_pool& pool, InstallRoundSteps steps, InstallRoundSettings settings)
    : state_(std::make_shared<State>(pool, std::move(steps), std::move(settings))) {
  State& s = *state_;
  if (s.settings.flush != InstallFlush::OneByOne && !s.steps.flush_file_system && !s.settings.file_system_folder.empty()) {
    s.file_system = platform::FileSystemFlush::open(nearest_existing_folder(s.settings.file_system_folder));
  }
}

InstallRounds::~InstallRounds() = default;

asio::awaitable<InstallOutcome> InstallRounds::install(InstallRequest request) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
  auto waiter = std::make_shared<Waiter>(std::move(request));
  Wakeup woken_channel(executor, 1);
  const Attached attached(waiter->woken, woken_channel);  // before the round can see the waiter
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->pending.push_back(waiter);
    start = !std::exchange(state_->leading, true);
  }
  if (start) {
    try {
      asio::post(state_->pool, [state = state_] { state->lead(); });
    } catch (...) {
      // Without a pool thread the round runs here rather than never.
      state_->lead();
    }
  }

  asio::error_code ec;
  bool woken = false;
  try {
    co_await woken_channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    woken = !ec;
  } catch (const std::system_error&) {
    // Cancelled before the wait began.
  }
  if (!woken) {
    state_->withdraw(waiter);
    throw std::system_error(asio::error::operation_aborted);
  }
  co_return waiter->outcome;
}

void InstallRounds::folders_made(const std::vector<fs::path>& folders) {
  if (folders.empty()) return;
  std::lock_guard lock(state_->mutex);
  const uint64_t told = ++state_->announcements;
  for (const auto& folder : folders) state_->made_folders[folder] = told;
}

asio::awaitable<void> InstallRounds::settled() {
  Wakeup channel(co_await asio::this_coro::executor, 1);
  auto woken = std::make_shared<Wake>();
  const Attached attached(*woken, channel);
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->leading) co_return;
    state_->settle_waiters.push_back(woken);
  }
  asio::error_code ec;
  co_await channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw std::system_error(asio::error::operation_aborted);
}

bool InstallRounds::idle() const {
  std::lock_guard lock(state_->mutex);
  return !state_->leading;
}

}  // namespace launcher
