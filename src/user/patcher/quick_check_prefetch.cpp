#include "user/patcher/quick_check_prefetch.hpp"

#include <asio/post.hpp>
#include <thread>
#include <utility>

#include "user/patcher/path_text.hpp"
#include "user/patcher/pool_job_ticket.hpp"
#include "user/patcher/relative_path.hpp"

namespace launcher {
namespace {

// Files a helper claims at once: few enough that the helpers stay close to each other, many enough
// that they rarely meet on the shared counter.
constexpr size_t kChunk = 64;

enum SlotState : uint8_t { kFree, kReading, kReady };
// A file's cache lookup: nobody has begun it, somebody does it (or the check did it at its turn), a
// helper's answer is there.
enum LookUpState : uint8_t { kNotLookedUp, kLookingUp, kLookedUp };

}  // namespace

struct QuickCheckPrefetch::State {
  // 16 bytes per file of the release.
  struct Slot {
    std::atomic<uint8_t> state{kFree};
    std::atomic<uint8_t> look_up{kNotLookedUp};
    bool hit = false;
    bool path_refused = false;
    bool readable = false;
    bool released_size = false;
    int64_t modified_unix_sec = 0;
  };
  static_assert(sizeof(Slot) == 16, "a slot per file of the release");

  State(const std::vector<FileEntry>& entries, std::string folder, unsigned helper_count, asio::thread_pool& on)
      : files(entries), game_folder(std::move(folder)), helpers(helper_count), pool(on), slots(entries.size()) {}

  // Claims a file that nobody has looked at yet.
  bool claim(size_t index) {
    uint8_t expected = kFree;
    return slots[index].state.compare_exchange_strong(expected, kReading, std::memory_order_acquire);
  }

  void read(size_t index, platform::FolderFiles& reader) {
    const FileEntry& entry = files[index];
    Slot& out = slots[index];
    auto path = game_file_path(game_folder, entry.path, kNativePathStyle);
    if (!path) {
      out.path_refused = true;
    } else if (!entry.force) {
      if (auto metadata = reader.metadata(*path)) {
        out.readable = true;
        out.released_size = metadata->length == entry.size;
        out.modified_unix_sec = metadata->modified_unix_sec;
      }
    }
    slots[index].state.store(kReady, std::memory_order_release);
  }

  void help() {
    platform::FolderFiles reader;
    while (!stopped.load(std::memory_order_relaxed)) {
      const size_t first = next_chunk.fetch_add(1, std::memory_order_relaxed) * kChunk;
      if (first >= files.size()) break;
      const size_t end = std::min(files.size(), first + kChunk);
      // A folder moved away since the helper's last batch is seen from this batch on.
      reader.recheck();
      for (size_t i = first; i < end && !stopped.load(std::memory_order_relaxed); ++i) {
        if (claim(i)) read(i, reader);
      }
    }
  }

  // A helper's lookups, from a job of its own: the helpers do not wait on the pool for the cache.
  void help_look_up() {
    {
      std::lock_guard lock(mutex);
      if (look_ups_ended || stopped.load(std::memory_order_relaxed)) return;
      ++looking_up;
    }
    platform::FolderFiles reader;
    look_up_chunks(&reader);
    std::lock_guard lock(mutex);
    if (--looking_up == 0) look_ups_done.notify_all();
  }

  // Whether a file with these findings needs its cache entry: everything before the lookup lets it
  // through.
  bool may_be_hit(size_t index) const {
    const Slot& f = slots[index];
    return !f.path_refused && !files[index].force && f.released_size && f.modified_unix_sec >= 0;
  }

  // Looks up the files of the chunks nobody has taken yet. With `reader`, a file nobody has read yet
  // is read first; a file being read, or unread without `reader`, is left to the check's turn.
  void look_up_chunks(platform::FolderFiles* reader) {
    while (!stopped.load(std::memory_order_relaxed)) {
      const size_t first = next_look_up_chunk.fetch_add(1, std::memory_order_relaxed) * kChunk;
      if (first >= files.size()) break;
      const size_t end = std::min(files.size(), first + kChunk);
      if (reader != nullptr) reader->recheck();
      for (size_t i = first; i < end && !stopped.load(std::memory_order_relaxed); ++i) {
        Slot& slot = slots[i];
        if (reader != nullptr && claim(i)) read(i, *reader);
        if (slot.state.load(std::memory_order_acquire) != kReady || !may_be_hit(i)) continue;
        uint8_t expected = kNotLookedUp;
        if (!slot.look_up.compare_exchange_strong(expected, kLookingUp, std::memory_order_relaxed)) continue;
        slot.hit = file_state_cache_hit(*cache, files[i], static_cast<uint64_t>(slot.modified_unix_sec));
        slot.look_up.store(kLookedUp, std::memory_order_release);
      }
    }
  }

  void helper_gone() {
    std::lock_guard lock(mutex);
    if (--running == 0) ended.notify_all();
  }

  using Ticket = PoolJobTicket<State, &State::helper_gone>;

  const std::vector<FileEntry>& files;
  const std::string game_folder;
  const unsigned helpers;
  asio::thread_pool& pool;
  std::vector<Slot> slots;
  std::atomic<size_t> next_chunk{0};
  std::atomic<size_t> next_look_up_chunk{0};
  std::atomic<bool> stopped{false};
  std::mutex mutex;
  std::condition_variable ended;
  unsigned running = 0;  // helper jobs posted and not yet run or dropped
  const FileStateCache* cache = nullptr;  // given by look_up()
  bool look_ups_ended = false;
  unsigned looking_up = 0;  // helpers between taking part in the lookups and leaving them
  std::condition_variable look_ups_done;
};

QuickCheckPrefetch::QuickCheckPrefetch(const std::vector<FileEntry>& files, std::string game_folder,
                                       unsigned helpers, asio::thread_pool& pool)
    : state_(std::make_shared<State>(files, std::move(game_folder), helpers, pool)) {
  state_->running = helpers;
  for (unsigned i = 0; i < helpers; ++i) asio::post(pool, [ticket = State::Ticket(state_)] { ticket.state().help(); });
}

QuickCheckPrefetch::~QuickCheckPrefetch() {
  // The helpers read the entries and the cache: they end before either may go.
  state_->stopped.store(true, std::memory_order_relaxed);
  std::unique_lock lock(state_->mutex);
  state_->ended.wait(lock, [&] { return state_->running == 0; });
}

PrefetchedFile QuickCheckPrefetch::take(size_t index, platform::FolderFiles& own) {
  State& s = *state_;
  if (s.claim(index)) {
    // The check's own turn: the file as it is now, also when its folder was moved away since the
    // check's last file.
    own.recheck();
    s.read(index, own);
  } else {
    // A helper is reading it right now: one stat.
    while (s.slots[index].state.load(std::memory_order_acquire) != kReady) std::this_thread::yield();
  }
  const State::Slot& slot = s.slots[index];
  return PrefetchedFile{slot.path_refused, slot.readable, slot.released_size, slot.modified_unix_sec};
}

void QuickCheckPrefetch::look_up(const FileStateCache& cache) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.look_ups_ended || s.cache != nullptr) return;
    s.cache = &cache;
    s.running += s.helpers;
  }
  for (unsigned i = 0; i < s.helpers; ++i) {
    asio::post(s.pool, [ticket = State::Ticket(state_)] { ticket.state().help_look_up(); });
  }
}

bool QuickCheckPrefetch::cache_hit(size_t index, const FileStateCache& cache, bool changed) {
  State& s = *state_;
  State::Slot& slot = s.slots[index];
  const uint64_t modified = static_cast<uint64_t>(slot.modified_unix_sec);
  uint8_t expected = kNotLookedUp;
  if (slot.look_up.compare_exchange_strong(expected, kLookingUp, std::memory_order_relaxed)) {
    return file_state_cache_hit(cache, s.files[index], modified);  // nobody had begun it: now
  }
  while (slot.look_up.load(std::memory_order_acquire) != kLookedUp) std::this_thread::yield();
  return changed ? file_state_cache_hit(cache, s.files[index], modified) : slot.hit;
}

void QuickCheckPrefetch::end_look_ups() {
  State& s = *state_;
  bool given = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.look_ups_ended) return;
    given = s.cache != nullptr;
  }
  // Whatever the helpers have not taken yet is done here, beside them.
  if (given) s.look_up_chunks(nullptr);
  std::unique_lock lock(s.mutex);
  s.look_ups_ended = true;
  s.look_ups_done.wait(lock, [&] { return s.looking_up == 0; });
}

}  // namespace launcher
