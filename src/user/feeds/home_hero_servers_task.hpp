#pragma once
// The game-server panel's background task: fetches the panel document from the project's site at
// start, then again after each period or at once when the player switches the language, and hands
// every result to the window as UiEvent::HeroServers or UiEvent::HeroServersError. It never ends by
// itself; it stops with the runtime.
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "user/channels/ui_event_channel.hpp"
#include "user/config/launcher_bundle.hpp"
#include "user/feeds/language_notifier.hpp"
#include "user/runtime/runtime.hpp"
#include "user/settings/shared_settings.hpp"

namespace launcher {

// Sent on every request, with "Accept: application/json".
inline constexpr std::string_view HERO_SERVERS_USER_AGENT =
    "KorvexUpdater/1.0 (home-hero-servers; +https://korvex.example/)";

// The text the service answers with {"error": "unavailable"}, passed on to the page as the error.
inline constexpr std::string_view HERO_SERVERS_UNAVAILABLE = "unavailable";

struct HeroServersOptions {
  // From the end of one cycle to the start of the next, unless the language changes first.
  std::chrono::steady_clock::duration period = std::chrono::seconds(90);
  std::chrono::milliseconds total_timeout{18000};  // per request, redirects and body included
  std::chrono::milliseconds connect_timeout{8000};
  uint64_t max_body_bytes = 2ULL << 20;  // a larger body is a failed cycle
};

// The task. Each cycle reads the language from `settings`, forms the address (without one it only
// waits the period, not watching `notifier`), sends GET and reports:
// - the document as UiEvent::HeroServers, unless it is an object whose "error" is the string
//   "unavailable": then UiEvent::HeroServersError "unavailable", without a log line;
// - a failed request, a status outside 200..299 ("HTTP 503 Service Unavailable") or a body that
//   cannot be read or parsed: debug line "home-hero-servers ({address}): {text}" (target
//   Launcher::home_hero_servers) and UiEvent::HeroServersError with the text.
// The client is built once; when that fails a client of default settings serves instead, each request
// still bounded by the total time-out.
asio::awaitable<void> home_hero_servers_task(LauncherBundle bundle, SharedSettingsPtr settings, UiEventSender window,
                                             std::shared_ptr<LanguageNotifier> notifier, asio::thread_pool& blocking,
                                             HeroServersOptions options = {});

// Starts the task on the runtime's io_context; an exception that ends it is reported as a crash.
void start_home_hero_servers_task(Runtime& runtime, LauncherBundle bundle, SharedSettingsPtr settings,
                                  UiEventSender window, std::shared_ptr<LanguageNotifier> notifier,
                                  HeroServersOptions options = {});

}  // namespace launcher
