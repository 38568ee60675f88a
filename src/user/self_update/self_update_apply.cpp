#include "user/self_update/self_update_apply.hpp"

#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "platform/detached_child.hpp"
#include "platform/executable_format.hpp"
#include "platform/executable_path.hpp"
#include "platform/executable_replace.hpp"
#include "platform/file_io.hpp"
#include "platform/process_end.hpp"
#include "platform/staging_file.hpp"
#include "platform/update_publication.hpp"
#include "shared/os_error.hpp"
#include "shared/read_refusal.hpp"
#include "shared/sha256_file.hpp"
#include "user/i18n/translation.hpp"
#include "user/patcher/update_source.hpp"
#include "user/runtime/blocking_call.hpp"
#include "user/runtime/logging.hpp"
#include "user/self_update/self_update_location.hpp"
#include "user/self_update/self_update_staging.hpp"

// g++ 12 takes asio's coroutine frames, allocated with aligned_alloc and released by asio's own
// matching delete, for a mismatched pair once one frame's code is inlined into another's.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace launcher {
namespace {

constexpr const char* kLog = logging::kSelfUpdater;

std::atomic<bool> g_apply_running{false};

std::string local_read_failed(const std::string& path, const std::string& error) {
  std::string text(kLocalReadFailedText);
  const size_t first = text.find("{}");
  text.replace(first, 2, path);
  text.replace(text.find("{}", first + path.size()), 2, error);
  return text;
}

// What the download's body handler saw; written on the blocking pool, read after the transfer.
struct DownloadState {
  platform::StagingFile* file = nullptr;
  std::optional<std::string> write_error;
};

// Streams the body of `url` into the staging file. The status is not looked at: whatever body
// arrives is written, and a wrong one (an error page) fails the digest check.
asio::awaitable<Status> download_into(platform::StagingFile& file, const std::string& url,
                                      const http::ClientOptions& client_options, uint64_t max_bytes,
                                      asio::thread_pool& blocking) {
  auto built = http::make_http_client(client_options, blocking);
  if (!built) co_return std::move(built).take_error();
  std::shared_ptr<http::HttpClient> client = std::move(built).value();

  auto state = std::make_shared<DownloadState>();
  state->file = &file;
  http::StreamHandlers handlers([](const http::ResponseHead&) { return true; },
                                [state](std::string_view piece) {
                                  Status written = state->file->write_all(piece);
                                  if (written.ok()) return true;
                                  state->write_error = written.error();
                                  return false;
                                });
  http::Request request(url);
  request.max_body_bytes = max_bytes;
  auto result = co_await client->stream(request, handlers);
  if (state->write_error) co_return make_error(*state->write_error);
  if (!result.ok()) co_return make_error(result.error().text());
  co_return Status{};
}

// Copies the file at `path` into the staging file, block by block. The located name may point at
// anything by now: only a regular file of at most `max_bytes` is taken, and the copy stops once
// more than that has come (a file that grows while it is copied, or holds more than it says).
Status copy_into(platform::StagingFile& file, const std::string& path, uint64_t max_bytes) {
  auto source = platform::File::open(path, platform::File::Mode::ReadRegular);
  if (!source) return make_error(local_read_failed(path, source.error()));
  auto size = source->size();
  if (!size) return make_error(local_read_failed(path, size.error()));
  if (*size > max_bytes) return make_error(local_read_failed(path, over_size_limit_text(max_bytes)));
  std::vector<char> buffer(1024 * 1024);
  uint64_t copied = 0;
  for (;;) {
    auto got = source->read(buffer.data(), buffer.size());
    if (!got) return make_error(local_read_failed(path, got.error()));
    if (*got == 0) return {};
    copied += *got;
    if (copied > max_bytes) return make_error(local_read_failed(path, over_size_limit_text(max_bytes)));
    if (Status written = file.write_all(std::string_view(buffer.data(), *got)); !written.ok()) return written;
  }
}

// The SHA-256 of the staging file, read through its own descriptor from the first byte.
Result<std::string> updater_hash_job(const platform::StagingFile& file) {
  uint64_t offset = 0;
  return sha256_hex_of([&file, &offset](char* buffer, size_t size) -> Result<size_t> {
    auto got = file.read_at(offset, buffer, size);
    if (got) offset += *got;
    return got;
  });
}

// Removes the staging file's name once the new launcher runs; a failure is only logged.
void remove_downloaded_updater(const std::filesystem::path& path) {
  Status removed = platform::remove_file(path);
  if (!removed.ok()) {
    logging::warn(kLog, "Не удалось сразу удалить загруженный апдейтер {}: {} (при следующем запуске будет очистка)",
                  path.string(), removed.error());
  }
}

// Starts the launcher at `executable` without arguments, in the current folder and environment, with
// nothing of this process's open files but the standard streams.
Status start_new_launcher(const std::filesystem::path& executable) {
  platform::DetachedChildRequest request;
  request.program = executable;
  platform::DetachedChild child = platform::start_detached_child(request);
  if (child.error != 0) return make_error(os_error_text(child.error));
  return {};
}

asio::awaitable<Status> run_apply(const UpdaterVersionInfo& offer, asio::thread_pool& blocking,
                                  const SelfUpdateApplyOptions& options) {
  // 1. The staging file beside the executable. Its path is captured absolute at start, so it always
  //    has a folder; nothing is ever staged in a shared temporary folder.
  const std::filesystem::path executable =
      options.executable.empty() ? platform::executable_path() : options.executable;
  if (executable.empty()) co_return make_error(os_error_text(ENOENT));
  if (!executable.has_parent_path()) co_return make_error("не найдена папка лаунчера: " + executable.string());
  const std::filesystem::path staging_path = update_staging_path(executable, {});
  const std::filesystem::path backup_path = update_backup_path(executable);

  // 2-3. A stale file is removed and a new one created and locked.
  auto create_staging = [&] { return platform::StagingFile::create(staging_path); };
  auto created = co_await run_blocking(blocking, create_staging);
  if (!created) co_return std::move(created).take_error();
  platform::StagingFile staging = std::move(created).value();

  // 4. Where the new launcher lies.
  auto location = launcher_update_location(offer, platform::update_publication().default_launcher);
  if (!location) co_return std::move(location).take_error();

  // 5. Fetch.
  auto source = parse_update_source(*location);
  if (!source) co_return std::move(source).take_error();
  if (source->is_remote()) {
    Status fetched =
        co_await download_into(staging, *location, options.client, options.max_launcher_bytes, blocking);
    if (!fetched.ok()) co_return fetched;
  } else {
    const std::string path = source->local().folder;
    auto copy = [&] { return copy_into(staging, path, options.max_launcher_bytes); };
    Status copied = co_await run_blocking(blocking, copy);
    if (!copied.ok()) co_return copied;
  }

  // 6. Flush.
  auto flush = [&] { return staging.flush(); };
  if (Status flushed = co_await run_blocking(blocking, flush); !flushed.ok()) co_return flushed;

  // 7. The digest, byte for byte against the offer.
  auto hash = [&] { return updater_hash_job(staging); };
  auto digest = co_await run_blocking(blocking, hash);
  if (!digest) co_return std::move(digest).take_error();
  if (*digest != offer.sha256) co_return make_error(std::string(kDigestMismatchText));

  // The file must be able to run here in place of this launcher.
  auto check_format = [&] { return platform::check_executable_format(staging, executable); };
  if (Status format = co_await run_blocking(blocking, check_format); !format.ok()) {
    co_return make_error(std::string(kWrongFormatPrefix) + format.error());
  }

  // 8. The old launcher keeps a second name until the new one runs, then the replacement. Without
  //    that name (no room for a copy, say) the update goes on: the new launcher was checked, and
  //    only a failed start of it would have needed the old one.
  bool kept_backup = true;
  auto replace = [&]() -> Status {
    if (Status kept = platform::keep_executable_backup(executable, backup_path); !kept.ok()) {
      kept_backup = false;
      logging::warn(kLog, "{}{} (обновление продолжается без неё)", kBackupFailedPrefix, kept.error());
    }
    auto replaced = platform::replace_executable_from(staging, executable);
    if (!replaced.ok()) {
      if (kept_backup) (void)platform::remove_file(backup_path);
      return make_error(std::string(kReplaceFailedPrefix) + replaced.error());
    }
    if (!replaced->folder_flushed.ok()) {
      logging::warn(kLog, "Папка {} не сброшена на диск после замены лаунчера: {}", executable.parent_path().native(),
                    replaced->folder_flushed.error());
    }
    return {};
  };
  if (Status replaced = co_await run_blocking(blocking, replace); !replaced.ok()) co_return replaced;

  // 10. The new launcher. When it cannot be started, the old one goes back in its place.
  auto start = [&]() -> Status {
    Status started = start_new_launcher(executable);
    if (started.ok()) return started;
    if (!kept_backup) return make_error(started.error() + " (прежний лаунчер не восстановлен: копии нет)");
    Status restored = platform::restore_executable_backup(backup_path, executable);
    if (restored.ok()) return started;
    return make_error(started.error() + " (прежний лаунчер не восстановлен: " + restored.error() + ")");
  };
  if (Status started = co_await run_blocking(blocking, start); !started.ok()) co_return started;

  // 9. The staging name goes only now: while it is there and held, a launcher starting meanwhile
  //    leaves the backup alone.
  auto tidy = [&] {
    remove_downloaded_updater(staging_path);
    if (kept_backup) (void)platform::remove_file(backup_path);
  };
  co_await run_blocking(blocking, tidy);

  if (options.end_process) {
    options.end_process();
  } else {
    platform::end_process_now(0);
  }
  co_return Status{};
}

void send_failure(const UiEventSender& events, const std::string& language, std::string text) {
  send_ui_event(events, UiEvent::ShowModal{tr(language, "launcherUpdaterFailedTitle"), std::move(text),
                                           tr(language, "launcherUpdaterFailedHint")});
}

asio::awaitable<void> guarded_apply(UiEventSender events, UpdaterVersionInfo offer, std::string language,
                                    asio::thread_pool& blocking, SelfUpdateApplyOptions options) {
  co_await apply_launcher_update(std::move(events), std::move(offer), std::move(language), blocking,
                                 std::move(options));
  g_apply_running.store(false);
}

}  // namespace

http::ClientOptions self_update_download_client_options() {
  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  options.read_timeout = std::chrono::seconds(60);
  return options;
}

asio::awaitable<void> apply_launcher_update(UiEventSender events, UpdaterVersionInfo offer, std::string language,
                                            asio::thread_pool& blocking, SelfUpdateApplyOptions options) {
  std::optional<std::string> failure;
  try {
    Status applied = co_await run_apply(offer, blocking, options);
    if (!applied.ok()) failure = applied.error();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) send_failure(events, language, std::move(*failure));
}

bool start_launcher_update(const asio::any_io_executor& executor, asio::thread_pool& blocking, UiEventSender events,
                           UpdaterVersionInfo offer, std::string language, SelfUpdateApplyOptions options) {
  bool expected = false;
  if (!g_apply_running.compare_exchange_strong(expected, true)) return false;
  try {
    asio::co_spawn(executor,
                   guarded_apply(std::move(events), std::move(offer), std::move(language), blocking,
                                 std::move(options)),
                   asio::detached);
  } catch (...) {
    g_apply_running.store(false);
    throw;
  }
  return true;
}

bool start_launcher_update(Runtime& runtime, UiEventSender events, UpdaterVersionInfo offer, std::string language) {
  return start_launcher_update(runtime.io().get_executor(), runtime.blocking(), std::move(events), std::move(offer),
                               std::move(language));
}

bool launcher_update_running() { return g_apply_running.load(); }

}  // namespace launcher
