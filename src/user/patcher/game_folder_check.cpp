#include "user/patcher/game_folder_check.hpp"

#include <algorithm>
#include <deque>
#include <asio/this_coro.hpp>
#include <exception>
#include <limits>
#include <stop_token>
#include <unordered_map>
#include <utility>

#include "platform/file_metadata.hpp"
#include "platform/folder_files.hpp"
#include "platform/system_info.hpp"
#include "shared/digest_text.hpp"
#include "user/runtime/blocking_call.hpp"
#include "user/i18n/format_size.hpp"
#include "user/patcher/check_status_text.hpp"
#include "user/patcher/full_check_cache_changes.hpp"
#include "user/patcher/full_check_workers.hpp"
#include "user/patcher/hash_file_job.hpp"
#include "user/patcher/path_text.hpp"
#include "user/patcher/quick_check_prefetch.hpp"
#include "user/patcher/relative_path.hpp"
#include "user/settings/per_user_paths.hpp"
#include "user/i18n/translation.hpp"
#include "user/config/update_server_list.hpp"
#include "user/patcher/update_source_label.hpp"
#include "user/runtime/exception_text.hpp"

namespace launcher {
namespace {

// The text of a failure that is no standard exception.
constexpr std::string_view kOtherThrow = "unknown error";

// The reason the time library gives for a time before its epoch.
constexpr std::string_view kBeforeEpochReason = "second time provided was later than self";

std::string invalid_time_error(std::string_view path) {
  std::string text = "Некорректное время изменения ";
  text.append(path);
  text.append(": ");
  text.append(kBeforeEpochReason);
  return text;
}

// One call of check_files: the copies it made at its start, the cache it owns and what it decided.
class FolderCheck {
 public:
  FolderCheck(UpdateContextPtr context, const Manifest& manifest, CheckOptions options)
      : context_(std::move(context)),
        files_(manifest.files),
        options_(std::move(options)),
        game_folder_(context_->config.game.game_path),
        game_folder_text_(game_folder_.native()) {}

  asio::awaitable<Result<std::vector<FileEntry>>> run(bool full_scan) {
    language_ = context_->settings->read([](const LauncherSettings& s) { return s.language; });
    source_label_ =
        update_source_label(language_, get_active_update_url(context_->active_update_url), context_->servers());
    const LauncherSettings settings = context_->settings->snapshot();
    if (settings.cache_in_appdata) cache_path_ = file_state_cache_path(context_->environment);
    status_text_.emplace(tr(language_, "launcherFileCheckingStatus"), source_label_);

    // The full check only changes the cache, never decides by it: the cache is read beside the
    // hashing, and the check's changes are applied to it beside the check once it is read.
    FileStateCachePreloadPtr preload = std::move(options_.cache_preload);
    if (cache_path_ && (!preload || preload->path() != *cache_path_)) {
      preload = full_scan ? std::make_shared<FileStateCachePreload>(*cache_path_, *context_->blocking) : nullptr;
    }

    // The files are looked at while the cache is read: neither needs the other, and for a release
    // of many files both take long. Leaving this function in any way stops that work.
    const unsigned processors = options_.processors ? *options_.processors : platform::processor_count();
    const unsigned workers = full_check_worker_count(files_.size(), processors);
    std::optional<FullCheckWorkers> work;
    std::optional<QuickCheckPrefetch> prefetch;
    if (full_scan) {
      const std::shared_ptr<const std::atomic<bool>> cancel(context_, &context_->cancel_requested);
      const asio::any_io_executor executor = co_await asio::this_coro::executor;
      work.emplace(files_, game_folder_, cancel, workers, executor);
      work->start(*context_->blocking);
    } else {
      // Helpers pay for themselves only on a release of many files.
      prefetch.emplace(files_, game_folder_text_, files_.size() >= kPrefetchMinFiles ? workers - 1 : 0,
                       *context_->blocking);
    }

    if (cache_path_) {
      if (full_scan) {
        cache_changes_.emplace(files_, std::move(preload), options_.clock, *context_->blocking);
      } else {
        take_cache(adopt_file_state_cache(preload ? preload->take() : read_file_state_cache_file(*cache_path_),
                                          options_.clock()));
        prefetch->look_up(cache_);
        prefetch_ = &*prefetch;
      }
    }

    Status decided;
    if (full_scan) {
      decided = co_await full(*work, workers);
    } else {
      // The quick check blocks on nothing but the file system: it runs as one job on the blocking
      // pool, so that no thread hand-off is paid per file.
      auto job = [this, &prefetch](std::stop_token stop) { return quick(*prefetch, stop); };
      try {
        decided = co_await run_blocking(*context_->blocking, job);
      } catch (...) {
        decided = make_error("Ошибка потока хеширования: " + exception_text(std::current_exception(), kOtherThrow));
      }
      end_look_ups();  // the cache is pruned and saved next
    }
    // What was decided before a failure is reported before it.
    flush_events();
    if (!decided) co_return std::move(decided).take_error();
    co_return finish();
  }

 private:
  // What the metadata says of a file before any hashing.
  enum class Precheck { Download, Hash };

  // The files one at a time, in manifest order; their metadata read ahead by helpers.
  Status quick(QuickCheckPrefetch& prefetch, const std::stop_token& stop) {
    for (size_t i = 0; i < files_.size(); ++i) {
      // The events of the file before go out before the flag is read, so that a cancel they lead to
      // is seen here.
      flush_events();
      if (context_->cancelled() || stop.stop_requested()) return make_error(cancelled_message());
      const FileEntry& entry = files_[i];
      send_checking_status(entry);
      const PrefetchedFile seen = prefetch.take(i, files_io_);
      if (seen.path_refused) return game_file_path(game_folder_text_, entry.path, kNativePathStyle).take_error();
      if (entry.force || !seen.released_size) {
        mark_for_download(i);
        continue;
      }
      if (seen.modified_unix_sec < 0) {
        return make_error(invalid_time_error(*game_file_path(game_folder_text_, entry.path, kNativePathStyle)));
      }
      if (prefetch.cache_hit(i, cache_, changed_since_look_ups(entry.path))) {
        count_decided();
        continue;
      }

      // A miss: the file is looked at again right before it is hashed, and that look decides as
      // the one above would have (a file gone since is simply missing).
      const std::string full_path = *game_file_path(game_folder_text_, entry.path, kNativePathStyle);
      platform::FileMetadata before;
      files_io_.recheck();  // where the path leads now, also when a helper read the file before
      if (precheck(entry, full_path, before) == Precheck::Download) {
        mark_for_download(i);
        continue;
      }
      if (before.modified_unix_sec < 0) return make_error(invalid_time_error(full_path));
      flush_events();  // the file's status is not held back while it is read
      Result<DigestHex> digest = make_error("");
      try {
        digest = hash_file_job(files_io_, full_path, before, expected_digest(entry).kind);
      } catch (...) {
        return make_error("Ошибка потока хеширования: " + exception_text(std::current_exception(), kOtherThrow));
      }
      if (!digest) return std::move(digest).take_error();
      Status hashed = decide_hashed(i, full_path, before, DigestText(digest_text(*digest)));
      if (!hashed) return hashed;
    }
    return {};
  }

  // The workers look at the files and hash them; the check replays what they found, record by
  // record in the order they found it, as if it had started each file itself: the cancel flag is read
  // before every file is taken, a file gets its status when its hashing begins and again when it is
  // decided, and every decision and event comes from here.
  asio::awaitable<Status> full(FullCheckWorkers& work, unsigned workers) {
    context_->send(UiEvent::Log{"Full Check: локальная проверка SHA256 в " + std::to_string(workers) + " поток(ов)"});
    bool verification_closed = false;
    for (;;) {
      flush_events();  // nothing is held back while the check waits
      std::vector<FullCheckRecord> batch = co_await work.next_batch();
      if (batch.empty()) break;
      for (FullCheckRecord& record : batch) {
        const FileEntry& entry = files_[record.index];
        // The file's first status, as its hashing begins (or as it is decided without hashing). The
        // events of the files before go out before the flag is read.
        auto begin = [&]() -> bool {
          flush_events();
          if (context_->cancelled()) return false;
          send_checking_status(entry);
          return true;
        };
        switch (record.kind) {
          case FullCheckRecord::Kind::Started:
            if (!begin()) co_return make_error(cancelled_message());
            break;
          case FullCheckRecord::Kind::Download:
            if (!begin()) co_return make_error(cancelled_message());
            decide_later(download_decision(record.index));
            count_decided();
            break;
          case FullCheckRecord::Kind::PathFailed:
            if (!begin()) co_return make_error(cancelled_message());
            co_return make_error(std::move(record.text));
          case FullCheckRecord::Kind::HashFailed:
            if (record.begins && !begin()) co_return make_error(cancelled_message());
            co_return make_error(std::move(record.text));
          case FullCheckRecord::Kind::Hashed: {
            if (record.begins && !begin()) co_return make_error(cancelled_message());
            send_checking_status(entry);
            Status hashed = decide_full(record);
            if (!hashed) co_return hashed;
            break;
          }
          case FullCheckRecord::Kind::Verified:
            settle(record.index, record.unchanged);
            break;
        }
      }
      // The second looks this batch asks for, after the statuses of their files have gone out.
      flush_events();
      work.verify(verify_requests_);
      if (cache_changes_) cache_changes_->hand_over();
      if (!verification_closed && work.files_finished()) {
        work.close_verification();
        verification_closed = true;
      }
    }
    // The workers end early only for the cancel flag (a failure hands its record back first).
    if (done_ < files_.size() || !decisions_.empty()) co_return make_error(cancelled_message());
    if (cache_changes_) take_cache(cache_changes_->finish());
    co_return Status{};
  }

  // A decision of the full check whose effects on the cache and the list wait for the answer of
  // an earlier file's second look, so that they happen in the order the files were decided.
  struct Decision {
    size_t index = 0;
    bool hashed = false;  // a matching digest, to be recorded if the file is unchanged
    DigestText digest;
    int64_t modified_unix_sec = 0;
  };

  // A hashed file of the full check. A digest that matches is recorded only if the file still has
  // the metadata it had before the hashing (see decide_hashed); that second look is taken off the
  // check's thread, after the file's status has gone out, and the file counts as decided now.
  Status decide_full(const FullCheckRecord& record) {
    const FileEntry& entry = files_[record.index];
    const std::string_view digest = digest_text(record.digest);
    if (!digest_equals(digest, expected_digest(entry).hex)) {
      decide_later(download_decision(record.index));
      count_decided();
      return {};
    }
    // The worker formed the path before it looked at the file: it is not refused now.
    std::string full_path = *game_file_path(game_folder_text_, entry.path, kNativePathStyle);
    if (record.before.modified_unix_sec < 0) {
      // Whether this ends the check depends on the second look: taken here, at once.
      flush_events();
      auto after = files_io_.metadata(full_path);
      if (!after || !(*after == record.before)) {
        decide_later(download_decision(record.index));
        count_decided();
        return {};
      }
      return make_error(invalid_time_error(full_path));
    }
    // Asked for once the batch is done: what the file's status led to (a change of the file
    // included) happens before it is looked at.
    verify_requests_.push_back(FullCheckWorkers::VerifyRequest{record.index, std::move(full_path), record.before});
    decisions_.push_back(Decision{record.index, true, DigestText(digest), record.before.modified_unix_sec});
    count_decided();
    return {};
  }

  static Decision download_decision(size_t index) {
    Decision d;
    d.index = index;
    return d;
  }

  // Applies a decision now, or after the decisions still waiting for their answer.
  void decide_later(Decision decision) {
    if (decisions_.empty() && !decision.hashed) {
      apply(decision, false);
    } else {
      decisions_.push_back(std::move(decision));
    }
  }

  // The answer for a waiting decision (the answers come in any order); then every decision from the
  // oldest on that has its answer or waits for none, in the order they were made.
  void settle(size_t index, bool unchanged) {
    if (!decisions_.empty() && decisions_.front().hashed && decisions_.front().index == index) {
      apply(decisions_.front(), unchanged);  // the usual case: the oldest one's answer
      decisions_.pop_front();
    } else {
      answers_.emplace(index, unchanged);
    }
    while (!decisions_.empty()) {
      Decision& oldest = decisions_.front();
      if (!oldest.hashed) {
        apply(oldest, false);
      } else if (auto answer = answers_.find(oldest.index); answer != answers_.end()) {
        apply(oldest, answer->second);
        answers_.erase(answer);
      } else {
        break;
      }
      decisions_.pop_front();
    }
  }

  void apply(Decision& decision, bool unchanged) {
    if (decision.hashed && unchanged) {
      if (cache_changes_) cache_changes_->add_record(decision.index, decision.modified_unix_sec, decision.digest);
      return;
    }
    results_.emplace_back(decision.index, files_[decision.index]);
    if (cache_changes_) cache_changes_->add_forget(decision.index);
  }

  void take_cache(ChangedFileStateCache cache) {
    cache_ = std::move(cache.cache);
    if (cache.changed) cache_changed_ = true;
  }

  // Forced entries, files whose metadata cannot be read (missing, no access, gone since the
  // manifest was listed) and files of another length are downloaded; the rest are hashed. One
  // `stat` decides, so a file that disappears while it is looked at is simply missing.
  Precheck precheck(const FileEntry& entry, std::string_view full_path, platform::FileMetadata& before) {
    if (entry.force) return Precheck::Download;
    auto metadata = files_io_.metadata(full_path);
    if (!metadata || metadata->length != entry.size) return Precheck::Download;
    before = *metadata;
    return Precheck::Hash;
  }

  // Decides a hashed file. A digest that matches is recorded with the last-write time read before
  // the hashing, and only when the file still has the metadata it had then: a file written while it
  // was hashed gave a digest of other bytes than it holds now, so it is neither trusted nor
  // recorded (that entry would be a false hit for every later quick check) but downloaded.
  Status decide_hashed(size_t index, std::string_view full_path, const platform::FileMetadata& before,
                       DigestText digest) {
    const FileEntry& entry = files_[index];
    if (!digest_equals(digest, expected_digest(entry).hex)) {
      mark_for_download(index);
      return {};
    }
    // What the file's status led to (a change of the file included) happens before it is looked at.
    flush_events();
    auto after = files_io_.metadata(full_path);
    if (!after || !(*after == before)) {
      mark_for_download(index);
      return {};
    }
    if (before.modified_unix_sec < 0) return make_error(invalid_time_error(full_path));
    before_cache_change(entry.path);
    if (record_file_state(cache_, entry, static_cast<uint64_t>(before.modified_unix_sec), std::move(digest),
                          options_.clock())) {
      cache_changed_ = true;
    }
    count_decided();
    return {};
  }

  void mark_for_download(size_t index) {
    const std::string& path = files_[index].path;
    // Looking for the entry changes nothing, so the helpers' lookups go on while there is none.
    if (cache_.entries.find(path) != cache_.entries.end()) {
      before_cache_change(path);
      if (remove_file_state(cache_, path)) cache_changed_ = true;
    }
    results_.emplace_back(index, files_[index]);
    count_decided();
  }

  // The quick check's helpers look up the cache while it is not changed; the first change ends that,
  // and their answers for the paths changed since are not taken.
  void before_cache_change(std::string_view path) {
    if (prefetch_ == nullptr) return;
    end_look_ups();
    if (changed_paths_.empty()) changed_paths_.resize(kChangedPathWords);
    const size_t bit = std::hash<std::string_view>{}(path) % (kChangedPathWords * 64);
    changed_paths_[bit / 64] |= uint64_t{1} << (bit % 64);
  }

  // False when the cache entry of `path` is surely as the helpers found it (a bit shared by other
  // paths may say true for this one too).
  bool changed_since_look_ups(std::string_view path) const {
    if (changed_paths_.empty()) return false;
    const size_t bit = std::hash<std::string_view>{}(path) % (kChangedPathWords * 64);
    return (changed_paths_[bit / 64] >> (bit % 64)) & 1;
  }

  void end_look_ups() {
    if (prefetch_ != nullptr) prefetch_->end_look_ups();
  }

  void count_decided() {
    ++done_;
    queue_event(UiEvent::Progress{check_progress_percent(done_, files_.size()), 0.0f});
  }

  void send_checking_status(const FileEntry& entry) { queue_event(UiEvent::Status{(*status_text_)(entry.path)}); }

  // The check's events wait here until the check next reads the cancel flag, looks at a file again
  // or waits, and then go out as one step: one queue entry per file instead of one per event, and
  // (the channel handing back the room of taken steps) no allocation for it.
  template <class Event>
  void queue_event(Event event) {
    // A step handed on leaves the room of one the window has taken, or none while the window is
    // behind: room for a file's status and progress at once then.
    if (pending_events_.capacity() == 0) pending_events_.reserve(2);
    pending_events_.emplace_back(std::move(event));  // made in its place, not moved there
  }

  void flush_events() {
    if (pending_events_.empty()) return;
    (void)context_->window.send_all(pending_events_);
  }

  std::vector<FileEntry> finish() {
    // A cache that this check left as it was loaded is not written again: the file already holds it.
    if (cache_path_ && (prune_file_state_cache(cache_, options_.clock()) > 0 || cache_changed_)) {
      if (Status saved = save_file_state_cache(*cache_path_, cache_); !saved) {
        context_->send(UiEvent::Log{"Не удалось сохранить кэш проверки: " + saved.error()});
      }
    }
    std::stable_sort(results_.begin(), results_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<FileEntry> list;
    list.reserve(results_.size());
    for (auto& [index, entry] : results_) list.push_back(std::move(entry));

    if (list.empty()) {
      context_->send(UiEvent::Status{"Все файлы актуальны"});
    } else {
      const std::string count = std::to_string(list.size());
      const std::string size = format_size(download_size_bytes(list));
      context_->send(UiEvent::Status{"Требуется обновление: " + count + " файлов (" + size + ")"});
      context_->send(UiEvent::Log{"К загрузке: " + count + " файлов, " + size});
    }
    return list;
  }

  // The fewest files for which the quick check reads metadata ahead.
  static constexpr size_t kPrefetchMinFiles = 256;
  // The bits of paths the quick check changed in the cache (2^20: few paths share one).
  static constexpr size_t kChangedPathWords = size_t{1} << 14;

  UpdateContextPtr context_;
  const std::vector<FileEntry>& files_;
  CheckOptions options_;
  std::filesystem::path game_folder_;
  std::string game_folder_text_;
  std::string language_;
  std::string source_label_;
  std::optional<std::filesystem::path> cache_path_;
  FileStateCache cache_;
  std::optional<FullCheckCacheChanges> cache_changes_;  // the full check's, with the cache on
  bool cache_changed_ = false;
  QuickCheckPrefetch* prefetch_ = nullptr;  // while its helpers may look up `cache_`
  std::vector<uint64_t> changed_paths_;     // see changed_since_look_ups()
  std::optional<CheckStatusText> status_text_;
  std::vector<UiEvent> pending_events_;
  std::vector<std::pair<size_t, FileEntry>> results_;
  std::vector<FullCheckWorkers::VerifyRequest> verify_requests_;
  std::deque<Decision> decisions_;  // the full check's, oldest first; the first waits for its answer
  std::unordered_map<size_t, bool> answers_;  // second looks answered before their decision's turn
  size_t done_ = 0;
  // The check's own file reads (never two at once: the check runs as one coroutine or one job).
  platform::FolderFiles files_io_;
};

}  // namespace

unsigned full_check_worker_cap(unsigned processors) {
  if (processors == 0) return 2;
  if (processors <= 2) return 1;
  if (processors <= 4) return 2;
  if (processors <= 8) return 4;
  if (processors <= 12) return 6;
  if (processors <= 16) return 8;
  if (processors <= 24) return 10;
  return 12;
}

unsigned full_check_worker_count(size_t total, unsigned processors) {
  const unsigned cap = full_check_worker_cap(processors);
  return total < cap ? std::max(static_cast<unsigned>(total), 1U) : cap;
}

float check_progress_percent(size_t done, size_t total) {
  if (total == 0) return 100.0f;
  const float percent = 100.0f * static_cast<float>(done) / static_cast<float>(total);
  return std::clamp(percent, 0.0f, 100.0f);
}

uint64_t download_size_bytes(const std::vector<FileEntry>& files) {
  uint64_t sum = 0;
  for (const auto& entry : files) {
    const uint64_t bytes = entry.compressed && entry.compressed_size ? *entry.compressed_size : entry.size;
    sum = bytes > std::numeric_limits<uint64_t>::max() - sum ? std::numeric_limits<uint64_t>::max() : sum + bytes;
  }
  return sum;
}

asio::awaitable<Result<CheckedFile>> check_one_file(FileEntry entry, std::filesystem::path full_path, size_t index,
                                                    DigestKind kind,
                                                    std::shared_ptr<const std::atomic<bool>> cancel_requested,
                                                    asio::thread_pool* pool) {
  if (cancel_requested->load(std::memory_order_relaxed)) co_return make_error(cancelled_message());
  Result<std::string> digest = make_error("");
  try {
    auto work = [path = std::move(full_path), kind] { return hash_file_job(path, kind); };
    digest = co_await run_blocking(*pool, work);
  } catch (...) {
    co_return make_error("Ошибка потока хеширования: " + exception_text(std::current_exception(), kOtherThrow));
  }
  if (!digest) co_return std::move(digest).take_error();
  co_return CheckedFile{std::move(entry), index, std::move(digest).value()};
}

asio::awaitable<Result<std::vector<FileEntry>>> check_files(UpdateContextPtr context, const Manifest& manifest,
                                                            bool full_scan, CheckOptions options) {
  if (manifest.files.empty()) co_return std::vector<FileEntry>{};
  FolderCheck check(std::move(context), manifest, std::move(options));
  auto run = check.run(full_scan);
  co_return co_await std::move(run);
}

}  // namespace launcher
