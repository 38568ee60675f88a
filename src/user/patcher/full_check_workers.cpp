#include "user/patcher/full_check_workers.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "platform/folder_files.hpp"
#include "user/patcher/hash_file_job.hpp"
#include "user/patcher/path_text.hpp"
#include "user/patcher/relative_path.hpp"
#include "user/runtime/exception_text.hpp"

namespace launcher {
namespace {

// The text of a failure that is no standard exception.
constexpr std::string_view kOtherThrow = "unknown error";

// A worker hands its records over when it holds this many, before it hashes a file of at least
// kPromptStartBytes (so that the file's status is not held back while it is read), and when
// kMaxHoldTime has passed since it last handed some over. A smaller file gets no Started record of
// its own: its Hashed record stands for both.
constexpr size_t kBatchRecords = 128;
constexpr uint64_t kPromptStartBytes = uint64_t{1} << 20;
constexpr auto kMaxHoldTime = std::chrono::milliseconds(20);
// Records waiting for the check at most before a hashing worker waits for the check to take them:
// while the check cannot take any (it waits for the file-state cache) the workers' head start is
// kept to a few hundred KB.
constexpr size_t kMaxWaitingRecords = 1024;
// Second looks a metadata reader takes at once, and answers as one hand-over.
constexpr size_t kVerifyGroup = 64;

// Metadata readers for the second looks: a look is a stat, a few microseconds, but one reader alone
// falls behind several hashing workers on small files, and the requests, the decisions waiting for
// them and their answers pile up.
unsigned verifier_count(unsigned workers) { return workers < 2 ? 1U : workers / 2; }

using Doorbell = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

}  // namespace

struct FullCheckWorkers::State {
  State(const std::vector<FileEntry>& entries, std::string folder,
        std::shared_ptr<const std::atomic<bool>> cancel_flag, unsigned worker_count, asio::any_io_executor executor)
      : files(&entries),
        game_folder(std::move(folder)),
        cancel(std::move(cancel_flag)),
        workers(worker_count),
        verifiers(verifier_count(worker_count)),
        doorbell(std::make_shared<Doorbell>(executor, 1)) {}

  // What a worker copies of an entry while it holds the lock.
  struct Job {
    size_t index = 0;
    std::string path;
    uint64_t size = 0;
    bool force = false;
    DigestKind kind = DigestKind::Sha256;
  };

  // The next entry to look at, or false when the worker is to end.
  bool take(Job& job) {
    std::lock_guard lock(take_mutex);
    if (stopped.load(std::memory_order_relaxed) || cancel->load(std::memory_order_relaxed)) return false;
    if (files == nullptr || next >= files->size()) return false;
    job.index = next++;
    const FileEntry& entry = (*files)[job.index];
    job.path = entry.path;
    job.size = entry.size;
    job.force = entry.force;
    job.kind = expected_digest(entry).kind;
    return true;
  }

  void stop() {
    {
      std::lock_guard lock(take_mutex);
      stopped.store(true, std::memory_order_relaxed);
      files = nullptr;
    }
    {
      std::lock_guard lock(outbox_mutex);
      room.notify_all();
    }
    std::lock_guard lock(verify_mutex);
    verify_closed = true;
    verify_ready.notify_all();
  }

  // A metadata reader: answers verify() requests, a group at a time, until they are closed.
  void verify_work() {
    std::vector<FullCheckRecord> records;
    try {
      platform::FolderFiles folder_files;
      std::vector<VerifyRequest> requests;
      for (;;) {
        {
          std::unique_lock lock(verify_mutex);
          verify_ready.wait(lock, [&] { return !verify_queue.empty() || verify_closed; });
          if (verify_queue.empty() || stopped.load(std::memory_order_relaxed)) break;
          const size_t take = std::min(verify_queue.size(), kVerifyGroup);
          for (size_t i = 0; i < take; ++i) {
            requests.push_back(std::move(verify_queue.front()));
            verify_queue.pop_front();
          }
        }
        for (VerifyRequest& request : requests) {
          auto after = folder_files.metadata(request.full_path);
          FullCheckRecord record;
          record.kind = FullCheckRecord::Kind::Verified;
          record.index = request.index;
          record.unchanged = after && *after == request.before;
          records.push_back(std::move(record));
        }
        requests.clear();
        hand_over(records, false, true);
      }
    } catch (...) {
      records.push_back(task_failure());
    }
    hand_over(records, true, true);
  }

  // Called while a failure outside the hashing (memory) is caught: the record that ends the check
  // with the task's error. No worker takes a file any more.
  FullCheckRecord task_failure() {
    FullCheckRecord failed;
    failed.kind = FullCheckRecord::Kind::HashFailed;
    failed.text = "Ошибка задачи проверки: " + exception_text(std::current_exception(), kOtherThrow);
    stopped.store(true, std::memory_order_relaxed);
    return failed;
  }

  // `ended`: the last records of a hashing worker (or, with `verifier`, of a metadata reader).
  void hand_over(std::vector<FullCheckRecord>& records, bool ended, bool verifier = false) {
    {
      std::unique_lock lock(outbox_mutex);
      // A metadata reader never waits: the check may be waiting for its answers.
      if (!verifier) {
        room.wait(lock, [&] { return outbox.size() < kMaxWaitingRecords || stopped.load(std::memory_order_relaxed); });
      }
      if (outbox.empty()) {
        outbox.swap(records);
      } else {
        for (auto& r : records) outbox.push_back(std::move(r));
      }
      if (ended && verifier) ++verifiers_ended;
      if (ended && !verifier) ++workers_ended;
    }
    records.clear();
    records.reserve(kBatchRecords);
    doorbell->try_send(asio::error_code{}, true);
  }

  void work() {
    std::vector<FullCheckRecord> records;
    try {
      run(records);
    } catch (...) {
      records.push_back(task_failure());
    }
    hand_over(records, true);
  }

  void run(std::vector<FullCheckRecord>& records) {
    platform::FolderFiles folder_files;
    records.reserve(kBatchRecords);
    auto handed = std::chrono::steady_clock::now();
    auto maybe_hand_over = [&](bool now) {
      if (records.empty()) return;
      const auto t = std::chrono::steady_clock::now();
      if (now || records.size() >= kBatchRecords || t - handed >= kMaxHoldTime) {
        hand_over(records, false);
        handed = t;
      }
    };
    Job job;
    while (take(job)) {
      FullCheckRecord record;
      record.index = job.index;
      auto full_path = game_file_path(game_folder, job.path, kNativePathStyle);
      if (!full_path) {
        record.kind = FullCheckRecord::Kind::PathFailed;
        record.text = full_path.error();
        records.push_back(std::move(record));
        stopped.store(true, std::memory_order_relaxed);
        return;
      }
      bool hash = false;
      if (!job.force) {
        auto before = folder_files.metadata(*full_path);
        if (before && before->length == job.size) {
          record.before = *before;
          hash = true;
        }
      }
      if (!hash) {
        record.kind = FullCheckRecord::Kind::Download;
        records.push_back(std::move(record));
        maybe_hand_over(false);
        continue;
      }

      if (job.size >= kPromptStartBytes) {
        FullCheckRecord started;
        started.kind = FullCheckRecord::Kind::Started;
        started.index = job.index;
        records.push_back(std::move(started));
        maybe_hand_over(true);
      } else {
        record.begins = true;
      }

      Result<DigestHex> digest = make_error("");
      try {
        digest = hash_file_job(folder_files, *full_path, record.before, job.kind, &stopped);
      } catch (...) {
        digest = make_error("Ошибка потока хеширования: " + exception_text(std::current_exception(), kOtherThrow));
      }
      // The check is over (it failed, or it was left): what this worker found is of no use.
      if (stopped.load(std::memory_order_relaxed)) return;
      if (!digest) {
        record.kind = FullCheckRecord::Kind::HashFailed;
        record.text = digest.error();
        records.push_back(std::move(record));
        stopped.store(true, std::memory_order_relaxed);
        return;
      }
      record.kind = FullCheckRecord::Kind::Hashed;
      record.digest = *digest;
      records.push_back(std::move(record));
      maybe_hand_over(false);
    }
  }

  std::mutex take_mutex;
  const std::vector<FileEntry>* files;  // null once stopped
  size_t next = 0;
  std::atomic<bool> stopped{false};
  const std::string game_folder;
  const std::shared_ptr<const std::atomic<bool>> cancel;
  const unsigned workers;
  const unsigned verifiers;

  std::mutex outbox_mutex;
  std::condition_variable room;  // the check took the waiting records, or the workers are stopped
  std::vector<FullCheckRecord> outbox;
  unsigned workers_ended = 0;
  unsigned verifiers_ended = 0;
  bool files_finished = false;  // the check's side only
  const std::shared_ptr<Doorbell> doorbell;

  std::mutex verify_mutex;
  std::condition_variable verify_ready;
  std::deque<VerifyRequest> verify_queue;
  bool verify_closed = false;
};

FullCheckWorkers::FullCheckWorkers(const std::vector<FileEntry>& files, std::filesystem::path game_folder,
                                   std::shared_ptr<const std::atomic<bool>> cancel_requested, unsigned workers,
                                   asio::any_io_executor executor)
    : state_(std::make_shared<State>(files, game_folder.native(), std::move(cancel_requested), workers,
                                     std::move(executor))) {}

FullCheckWorkers::~FullCheckWorkers() { stop(); }

void FullCheckWorkers::start(asio::thread_pool& pool) {
  for (unsigned i = 0; i < state_->workers; ++i) {
    asio::post(pool, [state = state_] { state->work(); });
  }
  for (unsigned i = 0; i < state_->verifiers; ++i) {
    asio::post(pool, [state = state_] { state->verify_work(); });
  }
}

void FullCheckWorkers::verify(std::vector<VerifyRequest>& requests) {
  if (requests.empty()) return;
  {
    std::lock_guard lock(state_->verify_mutex);
    for (auto& r : requests) state_->verify_queue.push_back(std::move(r));
  }
  requests.clear();
  state_->verify_ready.notify_all();
}

bool FullCheckWorkers::files_finished() const { return state_->files_finished; }

void FullCheckWorkers::close_verification() {
  std::lock_guard lock(state_->verify_mutex);
  state_->verify_closed = true;
  state_->verify_ready.notify_all();
}

void FullCheckWorkers::stop() { state_->stop(); }

asio::awaitable<std::vector<FullCheckRecord>> FullCheckWorkers::next_batch() {
  for (;;) {
    bool finished = false;
    {
      std::lock_guard lock(state_->outbox_mutex);
      // Every hashing worker had ended before this take: no record of a file can come after it.
      finished = state_->workers_ended == state_->workers;
      if (!state_->outbox.empty()) {
        state_->files_finished = finished;
        state_->room.notify_all();
        co_return std::exchange(state_->outbox, {});
      }
      if (finished && state_->verifiers_ended == state_->verifiers) co_return std::vector<FullCheckRecord>{};
    }
    // Nothing waits and every file was looked at: the check has dealt with every record of a file,
    // so no verify() call can come any more.
    if (finished) close_verification();
    // A worker rings after every hand-over; a ring left from a batch already taken only costs a turn.
    co_await state_->doorbell->async_receive(asio::use_awaitable);
  }
}

}  // namespace launcher
