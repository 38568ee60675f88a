#include "user/patcher/full_check_cache_changes.hpp"

#include <asio/post.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "user/patcher/pool_job_ticket.hpp"

namespace launcher {
namespace {

using Change = FullCheckCacheChanges::Change;
using Changes = FullCheckCacheChanges::Changes;

// Applies `changes` in their order; the records are stamped with `now_unix_sec`, the time they are
// written into the cache.
void apply_changes(const std::vector<FileEntry>& files, ChangedFileStateCache& out, Changes& changes,
                   int64_t now_unix_sec) {
  size_t next_digest = 0;
  for (const Change& change : changes.list) {
    const FileEntry& entry = files[change.index];
    bool changed = false;
    if (change.kind == Change::Kind::Forget) {
      changed = remove_file_state(out.cache, entry.path);
    } else {
      DigestText digest = change.kind == Change::Kind::RecordExpected ? expected_digest(entry).hex
                                                                      : std::move(changes.other_digests[next_digest++]);
      changed = record_file_state(out.cache, entry, static_cast<uint64_t>(change.modified_unix_sec), std::move(digest),
                                  now_unix_sec);
    }
    if (changed) out.changed = true;
  }
  changes.list.clear();
  changes.other_digests.clear();
}

void append(Changes& to, Changes& from) {
  if (to.list.empty()) {
    std::swap(to, from);
  } else {
    to.list.insert(to.list.end(), from.list.begin(), from.list.end());
    for (DigestText& digest : from.other_digests) to.other_digests.push_back(std::move(digest));
  }
  from.list.clear();
  from.other_digests.clear();
}

}  // namespace

ChangedFileStateCache adopt_file_state_cache(Result<FileStateCache> read, int64_t now_unix_sec) {
  ChangedFileStateCache out;
  if (read) {
    out.cache = std::move(read).value();
  } else {
    out.changed = true;
  }
  if (prune_file_state_cache(out.cache, now_unix_sec) > 0) out.changed = true;
  return out;
}

struct FullCheckCacheChanges::State {
  std::mutex mutex;
  std::condition_variable wake;  // changes came, the last one came, or the check is over
  Changes incoming;
  bool ended = false;    // finish(): no change comes any more
  bool stopped = false;  // the check is over without finishing: drop the rest
  bool done = false;     // the job has ended (or will never run)
  std::condition_variable job_done;
  ChangedFileStateCache result;
  std::exception_ptr failure;

  void job_ended() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    job_done.notify_all();
  }

  using Ticket = PoolJobTicket<State, &State::job_ended>;
};

FullCheckCacheChanges::FullCheckCacheChanges(const std::vector<FileEntry>& files, FileStateCachePreloadPtr read,
                                             std::function<int64_t()> clock, asio::thread_pool& pool)
    : files_(files), read_(std::move(read)), clock_(std::move(clock)), pool_(pool) {}

FullCheckCacheChanges::~FullCheckCacheChanges() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->stopped = true;
  state_->wake.notify_all();
  state_->job_done.wait(lock, [&] { return state_->done; });
}

void FullCheckCacheChanges::add_record(size_t index, int64_t modified_unix_sec, const DigestText& digest) {
  // While the cache is read, the changes of a whole release may wait here: the room is taken at once
  // (its pages only as they are filled), so that it is never copied as it grows.
  if (held_.list.capacity() == 0 && !state_) held_.list.reserve(files_.size());
  const bool expected = digest == expected_digest(files_[index]).hex;
  held_.list.push_back(Change{index, modified_unix_sec, expected ? Change::Kind::RecordExpected : Change::Kind::RecordOther});
  if (!expected) held_.other_digests.push_back(digest);
}

void FullCheckCacheChanges::add_forget(size_t index) {
  if (held_.list.capacity() == 0 && !state_) held_.list.reserve(files_.size());
  held_.list.push_back(Change{index, 0, Change::Kind::Forget});
}

void FullCheckCacheChanges::hand_over() {
  if (!state_) {
    if (read_->ready()) start_job();
    return;
  }
  if (held_.list.empty()) return;
  {
    std::lock_guard lock(state_->mutex);
    append(state_->incoming, held_);
  }
  state_->wake.notify_one();
}

void FullCheckCacheChanges::start_job() {
  state_ = std::make_shared<State>();
  std::swap(state_->incoming, held_);
  held_ = Changes{};
  // The read has ended: the job never waits for it, so a check that fails waits for no read.
  asio::post(pool_, [ticket = State::Ticket(state_), &files = files_, read = read_, clock = clock_] {
    State& state = ticket.state();
    try {
      ChangedFileStateCache out = adopt_file_state_cache(read->take(), clock());
      Changes batch;
      for (;;) {
        {
          std::unique_lock lock(state.mutex);
          state.wake.wait(lock, [&] { return !state.incoming.list.empty() || state.ended || state.stopped; });
          if (state.stopped) return;
          if (state.incoming.list.empty()) {
            state.result = std::move(out);
            return;
          }
          std::swap(batch, state.incoming);
        }
        apply_changes(files, out, batch, clock());
      }
    } catch (...) {
      std::lock_guard lock(state.mutex);
      state.failure = std::current_exception();
    }
  });
}

ChangedFileStateCache FullCheckCacheChanges::finish() {
  if (!state_) {
    // The read ended only after the last decision: everything is applied here.
    ChangedFileStateCache out = adopt_file_state_cache(read_->take(), clock_());
    apply_changes(files_, out, held_, clock_());
    held_ = Changes{};
    return out;
  }
  hand_over();
  std::unique_lock lock(state_->mutex);
  state_->ended = true;
  state_->wake.notify_all();
  state_->job_done.wait(lock, [&] { return state_->done; });
  if (state_->failure) std::rethrow_exception(state_->failure);
  return std::move(state_->result);
}

}  // namespace launcher
