#include "user/patcher/download_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/system_info.hpp"
#include "user/runtime/crash_handler.hpp"
#include "user/runtime/operation_count.hpp"
#include "user/patcher/chunk_download.hpp"
#include "user/patcher/download_progress.hpp"
#include "user/patcher/memory_allowance.hpp"
#include "user/patcher/relative_path.hpp"
#include "user/patcher/resumable_download.hpp"
#include "user/patcher/update_source.hpp"
#include "user/config/update_server_list.hpp"
#include "user/patcher/update_source_label.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;

// How one task ended: its result, or the text of the failure that ended it abnormally.
struct TaskEnd {
  uint64_t id = 0;
  std::variant<FileTaskResult, std::string> outcome;
};

// The cancellation signal of one task: emitted to abort it. A task's coroutine keeps its
// cancellation state in the signal's storage, so the signal must outlive the coroutine.
struct TaskAbort {
  asio::cancellation_signal signal;
};

// A task that asked for its download place back: woken once the run gave it one, or by its abort.
struct PlaceWait {
  PlaceWait(uint64_t task, const asio::any_io_executor& executor)
      : id(task), wake(executor, asio::steady_timer::time_point::max()) {}
  uint64_t id;
  asio::steady_timer wake;
  bool given = false;
};

// Where the tasks' ends arrive. Everything here is touched only on the run's strand: the tasks run
// there and so do their completion handlers. Shared by the run and every task's handler, so a task
// that outlives the run (it was abandoned after a fatal error) still has somewhere to report.
struct Inbox {
  explicit Inbox(const asio::any_io_executor& executor) : wake(executor) {}
  std::deque<TaskEnd> ended;
  asio::steady_timer wake;  // cancelled by every task end, to wake the waiting run
  // The signals of the tasks whose end the run has not taken yet. A task's coroutine is gone once
  // its end has been delivered (asio destroys it before or right after calling the handler, on the
  // strand), so the run lets go of a signal when it takes the end; the signals of tasks abandoned
  // by an ended run stay here, in the inbox that those tasks' handlers keep alive.
  std::map<uint64_t, std::shared_ptr<TaskAbort>> aborts;
  // Running tasks whose download is over and that wait for their install round: they leave their
  // download place to the next file.
  std::set<uint64_t> installing;
  // Such tasks that download once more (a digest that did not match, a bad compressed copy), in the
  // order they asked: each waits until the run gives it a place back.
  std::deque<std::shared_ptr<PlaceWait>> waiting_for_place;
  // A task left its place or asked for one back since the run last filled the places.
  bool places_changed = false;
  // The tasks whose coroutine has not ended: a task stays until the blocking job it waits for is
  // over, so once none is left no job of the run touches a file any more.
  std::shared_ptr<OperationCount> going = std::make_shared<OperationCount>();
};

// Files that start ahead of their transfer: handing a transfer to a thread costs more than a small
// file's transfer itself, and a chunked file's chunks are fetched one after another, each while the
// one before is unpacked; so a few wait ready for whenever a transfer ends. One per worker, and no
// more than a few in all: more workers leave fewer gaps to fill.
constexpr size_t kMostFilesAhead = 4;

// A file made of chunks holds its chunks in memory whether or not a transfer waits for it, so such
// files start ahead only while fewer than this many of them download.
constexpr size_t kMostChunkedFilesAhead = 8;

// A file that takes one transfer into memory.
bool is_small_file(const FileEntry& entry) {
  const uint64_t size = entry.compressed && entry.compressed_size ? *entry.compressed_size : entry.size;
  return entry.cas_chunks.empty() && size <= kDownloadWriteBufferSize && entry.size <= kDownloadWriteBufferSize;
}

struct RunningTask {
  std::string target_key;
  std::shared_ptr<TaskAbort> abort;
  bool small = false;
  bool chunked = false;
};

// The key under which a running task holds its target: the normalised manifest path (the same file
// whatever separators the manifest used).
std::string target_key(const FileEntry& entry) {
  auto normal = normalize_relative_path(entry.path);
  return normal ? *normal : entry.path;
}

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "non-standard exception";
  }
}

bool is_abort(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

class DownloadRun {
 public:
  DownloadRun(std::vector<FileEntry> files, UpdateContextPtr job, std::string manifest_base_url,
              DownloadQueueOptions options)
      : file_count_(files.size()),
        total_bytes_(download_total_bytes(files)),
        queue_(std::make_move_iterator(files.begin()), std::make_move_iterator(files.end())),
        job_(std::move(job)),
        manifest_base_url_(std::move(manifest_base_url)),
        options_(std::move(options)) {}

  DownloadRun(const DownloadRun&) = delete;
  DownloadRun& operator=(const DownloadRun&) = delete;
  // A run that ends with tasks still going (a fatal text, or the job itself was aborted) aborts them.
  ~DownloadRun() { abort_all(); }

  asio::awaitable<Status> run();
  // Aborts what still runs and leaves the run's install rounds, and the tasks still in a blocking
  // job, to the job, whose next run waits for them before it starts (a cancel is answered without
  // waiting for a round that flushes a slow disk, or for an unpacking that a busy lane holds back).
  void leave_unsettled();

 private:
  void send(UiEvent event) const { job_->send(std::move(event)); }
  void log(std::string text) const { send(UiEvent::Log{std::move(text)}); }

  void start(asio::any_io_executor executor);
  // Running tasks that still download (or unpack, or verify): the places the worker count limits.
  size_t download_places_taken() const;
  // Whether a file (small, or made of chunks) may take a place beyond the worker count.
  bool starts_ahead(bool small, bool chunked) const;
  // Whether a file may take a place now: below the worker count, or ahead of its transfer.
  bool place_free_for(bool small, bool chunked) const;
  // Gives the places back to the tasks that asked, in their order; false when one still waits.
  bool give_places_back();
  void start_task(const asio::any_io_executor& executor, FileEntry entry);
  // The next task end, or nothing after kQueuePollInterval (or, with `until_places_change`, as soon
  // as a task has left its download place or asked for one back).
  asio::awaitable<std::optional<TaskEnd>> next_end(bool until_places_change = true);
  void tell_running_to_abort();
  // Aborts every task still going and forgets them (the run ends without waiting for them).
  void abort_all();
  asio::awaitable<Status> cancel();
  Status finish();
  void failed_cycle(FileEntry entry, std::string error);
  void send_problem_notice();
  void report_footprint() const;

  // The input list lives on only in the queue: a first install lists files by the hundred thousand.
  size_t file_count_;
  uint64_t total_bytes_;
  std::deque<FileEntry> queue_;
  UpdateContextPtr job_;
  std::string manifest_base_url_;
  DownloadQueueOptions options_;

  std::shared_ptr<FileTaskRun> shared_;
  std::shared_ptr<Inbox> inbox_;
  unsigned workers_ = 1;
  uint64_t next_id_ = 0;

  std::map<uint64_t, RunningTask> running_;
  std::multiset<std::string> busy_targets_;

  // Per path, for this run only.
  std::map<std::string, uint32_t> failures_;
  std::map<std::string, std::string> last_error_;
  std::set<std::string> problem_;
  bool notice_sent_ = false;
  std::vector<std::pair<std::string, std::string>> given_up_;
};

void DownloadRun::start(asio::any_io_executor executor) {
  inbox_ = std::make_shared<Inbox>(executor);

  send(UiEvent::Progress{0, 0});
  auto shared = std::make_shared<FileTaskRun>();
  shared->job = job_;
  shared->client = job_->update_http_client;
  shared->game_folder = job_->config.game.game_path;
  shared->folders = std::make_shared<RunFolders>(shared->game_folder);
  shared->total_files = static_cast<uint32_t>(file_count_);
  shared->progress = make_download_progress(total_bytes_);
  shared->finished_files = std::make_shared<std::atomic<uint32_t>>(0);
  send(UiEvent::FilesCount{0, shared->total_files});

  shared->language = job_->settings->read([](const LauncherSettings& s) { return s.language; });
  shared->source_label =
      update_source_label(shared->language, get_active_update_url(job_->active_update_url), job_->servers());
  shared->data_bases =
      std::make_shared<const std::vector<std::string>>(build_data_bases(manifest_base_url_, job_->servers()));
  InstallRoundSettings rounds{job_->install_flush, shared->game_folder};
  shared->install_rounds =
      std::make_shared<InstallRounds>(*job_->blocking, options_.install_round_steps, std::move(rounds));

  const uint64_t setting = job_->settings->read([](const LauncherSettings& s) { return s.max_parallel_downloads; });
  workers_ = download_worker_count(setting, options_.processors ? *options_.processors : platform::processor_count());
  log(fmt::format("Параллельные загрузки: {}", workers_));
  shared->transfers = BlockingLane::make(*job_->blocking, workers_);
  shared->unpacking = BlockingLane::make(*job_->blocking, workers_);
  shared->chunk_memory = MemoryAllowance::make(kRunChunkMemoryLimit);

  shared_ = std::move(shared);
  if (!options_.run_task) options_.run_task = update_one_file;
  if (options_.on_start) options_.on_start(*shared_);
}

void DownloadRun::start_task(const asio::any_io_executor& executor, FileEntry entry) {
  const uint64_t id = next_id_++;
  auto abort = std::make_shared<TaskAbort>();
  inbox_->aborts.emplace(id, abort);
  std::string key = target_key(entry);
  busy_targets_.insert(key);
  running_.emplace(id, RunningTask{std::move(key), abort, is_small_file(entry), !entry.cas_chunks.empty()});

  FileTask task{std::move(entry), manifest_base_url_, shared_, {}};
  task.download_finished = [inbox = inbox_, id] {
    inbox->installing.insert(id);
    inbox->places_changed = true;
    inbox->wake.cancel();
  };
  task.download_again = [inbox = inbox_, id]() -> asio::awaitable<void> {
    if (!inbox->installing.contains(id)) co_return;
    auto wait = std::make_shared<PlaceWait>(id, co_await asio::this_coro::executor);
    inbox->waiting_for_place.push_back(wait);
    inbox->places_changed = true;
    inbox->wake.cancel();
    std::error_code ignored;
    co_await wait->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (wait->given) co_return;
    // Aborted while it waited.
    std::erase(inbox->waiting_for_place, wait);
    throw std::system_error(asio::error::operation_aborted);
  };
  auto body = options_.run_task(std::move(task));
  inbox_->going->begin();
  auto on_end = [inbox = inbox_, id](std::exception_ptr failure, FileTaskResult result) {
    TaskEnd end{id, {}};
    if (failure) {
      // A task that was aborted stops with operation_aborted; anything else is a fault of the task.
      if (!is_abort(failure)) report_failure(failure);
      end.outcome = failure_text(failure);
    } else {
      end.outcome = std::move(result);
    }
    inbox->ended.push_back(std::move(end));
    inbox->wake.cancel();
    inbox->going->end();
  };
  asio::co_spawn(executor, std::move(body), asio::bind_cancellation_slot(abort->signal.slot(), std::move(on_end)));
}

bool DownloadRun::starts_ahead(bool small, bool chunked) const {
  if (small) return true;
  if (!chunked) return false;
  size_t downloading = 0;
  for (const auto& [id, task] : running_) downloading += task.chunked && !inbox_->installing.contains(id) ? 1 : 0;
  return downloading < kMostChunkedFilesAhead;
}

bool DownloadRun::place_free_for(bool small, bool chunked) const {
  const size_t taken = download_places_taken();
  if (taken < workers_) return true;
  return taken < workers_ + std::min<size_t>(workers_, kMostFilesAhead) && starts_ahead(small, chunked);
}

bool DownloadRun::give_places_back() {
  auto& waiting = inbox_->waiting_for_place;
  while (!waiting.empty()) {
    const std::shared_ptr<PlaceWait>& wait = waiting.front();
    auto task = running_.find(wait->id);
    if (task != running_.end() && !place_free_for(task->second.small, task->second.chunked)) return false;
    inbox_->installing.erase(wait->id);
    wait->given = true;
    wait->wake.cancel();
    waiting.pop_front();
  }
  return true;
}

size_t DownloadRun::download_places_taken() const {
  const size_t installing = std::min(inbox_->installing.size(), kMaxFilesWaitingForInstall);
  return running_.size() - std::min(running_.size(), installing);
}

asio::awaitable<std::optional<TaskEnd>> DownloadRun::next_end(bool until_places_change) {
  // The timer is woken by every task end and every place left; a wake-up this wait is not for
  // (a place left while only ends count) waits on until the same deadline.
  const auto deadline = std::chrono::steady_clock::now() + kQueuePollInterval;
  while (inbox_->ended.empty() && !(until_places_change && inbox_->places_changed) &&
         std::chrono::steady_clock::now() < deadline) {
    inbox_->wake.expires_at(deadline);
    std::error_code ignored;
    co_await inbox_->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // The run itself was aborted: its caller looks at that at once.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) break;
  }
  if (inbox_->ended.empty()) co_return std::nullopt;
  TaskEnd end = std::move(inbox_->ended.front());
  inbox_->ended.pop_front();
  inbox_->aborts.erase(end.id);
  inbox_->installing.erase(end.id);
  if (auto it = running_.find(end.id); it != running_.end()) {
    busy_targets_.erase(busy_targets_.find(it->second.target_key));
    running_.erase(it);
  }
  co_return end;
}

void DownloadRun::tell_running_to_abort() {
  // A task whose end has arrived but was not taken yet is over: its signal is left alone.
  std::set<uint64_t> over;
  if (inbox_) {
    for (const auto& end : inbox_->ended) over.insert(end.id);
  }
  for (auto& [id, task] : running_) {
    if (over.count(id) == 0) task.abort->signal.emit(asio::cancellation_type::terminal);
  }
}

void DownloadRun::abort_all() {
  tell_running_to_abort();
  running_.clear();
  busy_targets_.clear();
  if (inbox_) inbox_->installing.clear();
}

void DownloadRun::leave_unsettled() {
  if (!shared_) return;
  // Tasks still going would join a round later; aborted, they never join one. A task in a blocking
  // job ends when that job does; the jobs still waiting in the run's lanes no longer begin.
  abort_all();
  job_->unsettled_work.add(inbox_->going);
  job_->unsettled_work.add(shared_->install_rounds);
}

asio::awaitable<Status> DownloadRun::cancel() {
  tell_running_to_abort();
  // Drain: take the ends of the aborted tasks until none is left or one wait passes without an end.
  while (!running_.empty()) {
    std::optional<TaskEnd> end = co_await next_end(false);
    if (!end) break;
  }
  running_.clear();
  busy_targets_.clear();
  inbox_->installing.clear();
  co_return make_error(cancelled_message());
}

Status DownloadRun::finish() {
  if (given_up_.empty()) {
    send(UiEvent::Progress{100, 100});
    send(UiEvent::Done{});
    return {};
  }
  log("Итог: не удалось скачать следующие файлы (исчерпаны повторы):");
  std::stable_sort(given_up_.begin(), given_up_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [path, error] : given_up_) log(fmt::format("  {} — {}", path, error));
  return make_error(fmt::format("Не удалось скачать {} из {} файлов", given_up_.size(), file_count_));
}

void DownloadRun::failed_cycle(FileEntry entry, std::string error) {
  const std::string path = entry.path;
  uint32_t& count = failures_[path];
  ++count;
  if (count > kMaxRequeuedCycles) {
    log(fmt::format("Файл {} больше не ставится в очередь после {} неудачных циклов: {}", path, kMaxRequeuedCycles,
                    error));
    given_up_.emplace_back(path, std::move(error));
    return;
  }
  last_error_[path] = std::move(error);
  problem_.insert(path);
  queue_.push_back(std::move(entry));
  if (!notice_sent_ &&
      std::all_of(queue_.begin(), queue_.end(), [this](const FileEntry& e) { return problem_.count(e.path) > 0; })) {
    send_problem_notice();
  }
}

void DownloadRun::report_footprint() const {
  if (!options_.on_task_end) return;
  DownloadRunFootprint footprint;
  footprint.queued_entries = queue_.size();
  footprint.running_tasks = running_.size();
  footprint.abort_signals = inbox_ ? inbox_->aborts.size() : 0;
  options_.on_task_end(footprint);
}

void DownloadRun::send_problem_notice() {
  log("В очереди остались только проблемные файлы:");
  std::set<std::string> paths;
  for (const auto& e : queue_) paths.insert(e.path);
  for (const auto& path : paths) {
    auto it = last_error_.find(path);
    log(fmt::format("  {}{}", path, it != last_error_.end() ? fmt::format(" — {}", it->second) : std::string()));
  }
  notice_sent_ = true;
}

asio::awaitable<Status> DownloadRun::run() {
  if (file_count_ == 0) co_return Status{};
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  start(executor);

  for (;;) {
    // Refill the free places: first for the running tasks that download once more, then from the
    // front of the queue; an entry whose file a running task works on stays where it is until that
    // task has ended.
    inbox_->places_changed = false;
    const bool places_given_back = give_places_back();
    while (places_given_back) {
      auto next = std::find_if(queue_.begin(), queue_.end(),
                               [this](const FileEntry& e) { return busy_targets_.count(target_key(e)) == 0; });
      if (next == queue_.end()) break;
      // Beyond the worker count only small files and a few made of chunks start: they wait for their
      // transfers in the run's lane, which runs at most the worker count at once and hands each
      // transfer that ends the next.
      if (!place_free_for(is_small_file(*next), !next->cas_chunks.empty())) break;
      if (job_->cancelled()) co_return co_await cancel();
      FileEntry entry = std::move(*next);
      queue_.erase(next);
      start_task(executor, std::move(entry));
    }
    if (running_.empty() && queue_.empty()) co_return finish();
    if (job_->cancelled()) co_return co_await cancel();

    std::optional<TaskEnd> end = co_await next_end();
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      // The job itself was aborted: stop the tasks and go.
      abort_all();
      co_return make_error(cancelled_message());
    }
    if (!end) continue;

    if (auto* failure = std::get_if<std::string>(&end->outcome)) {
      co_return make_error(std::move(*failure));
    }
    // Every task end the run takes is reported, whatever the result.
    report_footprint();
    auto& result = std::get<FileTaskResult>(end->outcome);
    if (auto* done = std::get_if<FileTaskResult::Done>(&result.value)) {
      failures_.erase(done->path);
      last_error_.erase(done->path);
      problem_.erase(done->path);
      notice_sent_ = false;
    } else if (auto* failed = std::get_if<FileTaskResult::Failed>(&result.value)) {
      failed_cycle(std::move(failed->entry), std::move(failed->error));
    } else {
      auto& fatal = std::get<FileTaskResult::Fatal>(result.value);
      // A task that stopped for the cancel flag: the run is cancelled the same way as when the
      // queue notices the flag first (the running tasks are aborted and drained, no event).
      if (job_->cancelled() && is_cancellation_text(fatal.error)) co_return co_await cancel();
      co_return make_error(std::move(fatal.error));
    }
  }
}

// Runs the whole download on a strand of its own: the queue's state, the tasks and their
// cancellation signals are then only ever touched by one thread at a time.
asio::awaitable<Status> run_on_strand(std::shared_ptr<DownloadRun> run) {
  Status status = co_await run->run();
  run->leave_unsettled();
  co_return status;
}

}  // namespace

unsigned parallel_download_cap(unsigned processors) {
  if (processors <= 4) return 4;
  if (processors <= 8) return 8;
  if (processors <= 12) return 10;
  if (processors <= 16) return 12;
  return 14;
}

unsigned download_worker_count(uint64_t max_parallel_downloads, unsigned processors) {
  if (max_parallel_downloads == 0) return 1;
  return static_cast<unsigned>(std::min<uint64_t>(max_parallel_downloads, parallel_download_cap(processors)));
}

std::vector<std::string> build_data_bases(std::string_view manifest_base_url,
                                          const std::vector<UpdateMirrorEntry>& servers) {
  std::vector<std::string> bases;
  std::string_view base = strip_trailing_slashes(manifest_base_url);
  if (!base.empty()) bases.push_back(std::string(base) + "/");
  for (const auto& server : servers) {
    std::string url = trim_trailing_slashes(server.url);
    if (url.empty()) continue;
    url += "/game/data/";
    if (std::find(bases.begin(), bases.end(), url) == bases.end()) bases.push_back(std::move(url));
  }
  return bases;
}

uint64_t download_total_bytes(const std::vector<FileEntry>& files) {
  uint64_t total = 0;
  for (const auto& e : files) total += e.compressed && e.compressed_size ? *e.compressed_size : e.size;
  return total;
}

asio::awaitable<Status> download_files(std::vector<FileEntry> files, UpdateContextPtr job, const Manifest& manifest,
                                       DownloadQueueOptions options) {
  if (files.empty()) co_return Status{};
  // What an earlier run left still going finishes first: this run may write the same names.
  co_await job->unsettled_work.settled();
  auto run = std::make_shared<DownloadRun>(std::move(files), std::move(job), manifest.base_url, std::move(options));
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, run_on_strand(std::move(run)), asio::use_awaitable);
}

}  // namespace launcher
