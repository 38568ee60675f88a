#pragma once
// The self-update's apply: when the player accepts the offer, the new launcher is fetched from the
// source that published it (streamed from a server, copied from a local folder) into the staging
// file beside the running executable, checked against the offer's SHA-256 and against the running
// executable's format, put in place of the running executable (the old one is kept under a second
// name, a hard link or where there are none a copy, until the new one has started; when neither
// can be made the update goes on with a warning), started, and the process ends. Every failure ends in the
// failure modal on the page (UiEvent::ShowModal) and leaves the running launcher as it was.
//
// Entry point for the page's `modal_primary` command:
//
//   if (!start_launcher_update(runtime, events, std::move(offer), language)) { /* one runs already */ }
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "shared/updater_version.hpp"
#include "user/channels/ui_event_channel.hpp"
#include "user/http/http_client.hpp"
#include "user/runtime/runtime.hpp"

namespace launcher {

// The largest launcher, downloaded or copied from a local folder; a longer body or file fails the
// apply (an endless body or a file that keeps growing would fill the disk).
inline constexpr uint64_t kMaxLauncherDownloadBytes = 512ULL * 1024 * 1024;

// Failure texts of the apply's own checks.
inline constexpr std::string_view kDigestMismatchText = "Ошибка проверки целостности файла (SHA256 mismatch)";
inline constexpr std::string_view kReplaceFailedPrefix = "Ошибка замены файла: ";
inline constexpr std::string_view kLocalReadFailedText = "Ошибка чтения локального обновления {}: {}";
inline constexpr std::string_view kWrongFormatPrefix = "Загруженный файл не подходит для этой системы: ";
// The warning line when the old launcher cannot be kept (the apply goes on).
inline constexpr std::string_view kBackupFailedPrefix = "Не удалось сохранить копию текущего лаунчера: ";

// The download's client: connect 15 s, no new bytes for 60 s ends the transfer, no total limit
// (a launcher on a slow line may take long); the configured proxy and time-outs are not applied.
http::ClientOptions self_update_download_client_options();

struct SelfUpdateApplyOptions {
  // The launcher to replace and start again; empty: the running executable (captured at start).
  std::filesystem::path executable{};
  http::ClientOptions client = self_update_download_client_options();
  // The largest new launcher taken, from a server or a local folder.
  uint64_t max_launcher_bytes = kMaxLauncherDownloadBytes;
  // How the process ends after the new launcher has started; empty: the standard streams are
  // flushed and the process ends with _exit(0) (threads of the window and the runtime still run).
  std::function<void()> end_process{};
};

// The apply itself, without the one-per-process guard of start_launcher_update. On success it
// calls `options.end_process` (by default it never returns); after a failure it has sent the
// failure modal, with title and hint translated into `language`. File work, the digest and the
// replacement run on `blocking`, which must outlive the apply.
asio::awaitable<void> apply_launcher_update(UiEventSender events, UpdaterVersionInfo offer, std::string language,
                                            asio::thread_pool& blocking, SelfUpdateApplyOptions options);

// Starts the apply as a task on `executor` (nobody awaits it) and returns true, unless an apply of
// this process is still running: then it does nothing and returns false. The guard is released when
// an apply fails, so a later offer can be applied.
bool start_launcher_update(const asio::any_io_executor& executor, asio::thread_pool& blocking, UiEventSender events,
                           UpdaterVersionInfo offer, std::string language, SelfUpdateApplyOptions options = {});

// The same on the launcher's runtime, with the default options.
bool start_launcher_update(Runtime& runtime, UiEventSender events, UpdaterVersionInfo offer, std::string language);

// True while an apply started by start_launcher_update runs.
bool launcher_update_running();

}  // namespace launcher
