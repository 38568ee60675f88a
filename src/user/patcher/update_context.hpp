#pragma once
// What the controller, its update jobs and the update engine share: where to report, the merged
// configuration, the update HTTP client, the active update source, the cancel flag, the player's
// settings and the update-server list. Built once by the controller and shared by reference count.
#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

#include <asio/thread_pool.hpp>

#include "platform/environment.hpp"
#include "user/config/config.hpp"
#include "user/http/http_client.hpp"
#include "user/config/launcher_bundle.hpp"
#include "user/patcher/unsettled_work.hpp"
#include "user/patcher/retry_backoff.hpp"
#include "user/patcher/update_source.hpp"
#include "user/settings/shared_settings.hpp"
#include "user/channels/ui_event_channel.hpp"

namespace launcher {

// The text with which every engine step that stops for the cancel flag ends. The update job takes
// any error text that contains "отменена" as a cancellation.
inline constexpr std::string_view kCancelledMessage = "Операция отменена";
inline std::string cancelled_message() { return std::string(kCancelledMessage); }

// True when an error text is a cancellation.
inline bool is_cancellation_text(std::string_view text) { return text.find("отменена") != std::string_view::npos; }

struct UpdateContext {
  UiEventSender window;
  Config config;
  // The client of the current job's requests. The controller replaces it only while no job runs;
  // the engine's steps read it only while their job runs, and a download run hands its tasks the
  // client it started with, so a task that an ended run left behind never reads this field.
  std::shared_ptr<http::HttpClient> update_http_client;
  ActiveUpdateUrl active_update_url;
  std::atomic<bool> cancel_requested{false};
  SharedSettingsPtr settings;
  std::shared_ptr<const std::vector<UpdateMirrorEntry>> update_servers;

  // Where blocking work runs (hashing, decompression, file copies, transfers).
  asio::thread_pool* blocking = nullptr;
  // Where the per-user folders are looked up (the process environment; tests replace it).
  platform::EnvLookup environment = platform::system_environment();
  // How the engine's retries wait (the real back-off in the program; tests shrink it).
  BackoffTiming backoff{};
  // How install rounds force files to disk (tests and benchmarks choose one way).
  InstallFlush install_flush = InstallFlush::Automatic;
  // What ended download runs left still going (install rounds, tasks in a blocking job); the next
  // job waits for it before its clean-up of partial downloads, the next download run before it starts.
  mutable UnsettledWork unsettled_work;

  bool cancelled() const { return cancel_requested.load(std::memory_order_relaxed); }
  void send(UiEvent event) const { send_ui_event(window, std::move(event)); }
  const std::vector<UpdateMirrorEntry>& servers() const {
    static const std::vector<UpdateMirrorEntry> none;
    return update_servers ? *update_servers : none;
  }
};

using UpdateContextPtr = std::shared_ptr<UpdateContext>;

}  // namespace launcher
