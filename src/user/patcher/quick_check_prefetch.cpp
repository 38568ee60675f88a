#include "user/patcher/quick_check_prefetch.hpp"

#include <asio/post.hpp>
#include <thread>
#include <utility>

#include "user/patcher/path_text.hpp"
#include "user/patcher/relative_path.hpp"

namespace launcher {
namespace {

// Files a helper claims at once: few enough that the helpers stay close to each other, many enough
// that they rarely meet on the shared counter.
constexpr size_t kChunk = 64;

enum SlotState : uint8_t { kFree, kReading, kReady };

}  // namespace

struct QuickCheckPrefetch::State {
  struct Slot {
    std::atomic<uint8_t> state{kFree};
    PrefetchedFile file;
  };

  State(const std::vector<FileEntry>& entries, std::string folder)
      : files(entries), game_folder(std::move(folder)), slots(entries.size()) {}

  // Claims a file that nobody has looked at yet.
  bool claim(size_t index) {
    uint8_t expected = kFree;
    return slots[index].state.compare_exchange_strong(expected, kReading, std::memory_order_acquire);
  }

  void read(size_t index, platform::FolderFiles& reader) {
    const FileEntry& entry = files[index];
    PrefetchedFile& out = slots[index].file;
    auto path = game_file_path(game_folder, entry.path, kNativePathStyle);
    if (!path) {
      out.path_refused = true;
    } else if (!entry.force) {
      if (auto metadata = reader.metadata(*path)) {
        out.readable = true;
        out.length = metadata->length;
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
      for (size_t i = first; i < end && !stopped.load(std::memory_order_relaxed); ++i) {
        if (claim(i)) read(i, reader);
      }
    }
  }

  void helper_gone() {
    std::lock_guard lock(mutex);
    if (--running == 0) ended.notify_all();
  }

  // Held by a helper's job: counts the helper as gone when the job has run, and also when the pool
  // drops it unrun, so that the destructor never waits for a job that will not come.
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket() {
      if (state_) state_->helper_gone();
    }
    State& state() const { return *state_; }

   private:
    std::shared_ptr<State> state_;
  };

  const std::vector<FileEntry>& files;
  const std::string game_folder;
  std::vector<Slot> slots;
  std::atomic<size_t> next_chunk{0};
  std::atomic<bool> stopped{false};
  std::mutex mutex;
  std::condition_variable ended;
  unsigned running = 0;
};

QuickCheckPrefetch::QuickCheckPrefetch(const std::vector<FileEntry>& files, std::string game_folder,
                                       unsigned helpers, asio::thread_pool& pool)
    : state_(std::make_shared<State>(files, std::move(game_folder))) {
  state_->running = helpers;
  for (unsigned i = 0; i < helpers; ++i) asio::post(pool, [ticket = State::Ticket(state_)] { ticket.state().help(); });
}

QuickCheckPrefetch::~QuickCheckPrefetch() {
  // The helpers read the entries: they end before the entries may go.
  state_->stopped.store(true, std::memory_order_relaxed);
  std::unique_lock lock(state_->mutex);
  state_->ended.wait(lock, [&] { return state_->running == 0; });
}

PrefetchedFile QuickCheckPrefetch::take(size_t index, platform::FolderFiles& own) {
  State& s = *state_;
  if (s.claim(index)) {
    s.read(index, own);
  } else {
    // A helper is reading it right now: one stat.
    while (s.slots[index].state.load(std::memory_order_acquire) != kReady) std::this_thread::yield();
  }
  return s.slots[index].file;
}

}  // namespace launcher
