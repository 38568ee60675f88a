/*
 * Keeps the window supplied with a JSON document by polling in an endless coroutine. A cycle works
 * out the address from the current language, fetches through one HTTP client that lives as long as
 * the loop, and turns the outcome into a single UI event. A client that could not be built takes
 * the same event path as a failed request. The pause between cycles is a timer, raced against a
 * language signal when a notifier was given.
 */
#include "user/feeds/home_hero_servers_task.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <utility>

#include "user/feeds/hero_servers_address.hpp"
#include "user/feeds/json_fetch.hpp"
#include "user/http/http_client.hpp"
#include "user/http/status_reason.hpp"
#include "user/i18n/translation.hpp"
#include "user/runtime/crash_handler.hpp"
#include "user/runtime/logging.hpp"

namespace launcher {
namespace {

bool is_unavailable_answer(const nlohmann::json& document) {
  if (!document.is_object()) return false;
  auto it = document.find("error");
  // The type test must come before get_ref, which throws on a value that is not a string:
  // {"error": 503} gives false and is passed on as an ordinary document.
  return it != document.end() && it->is_string() && it->get_ref<const std::string&>() == HERO_SERVERS_UNAVAILABLE;
}

// The event of one cycle; failures are logged here.
UiEvent cycle_event(const std::string& address, JsonFetchOutcome outcome) {
  std::string failure;
  switch (outcome.kind) {
    case JsonFetchOutcome::Kind::Document:
      if (is_unavailable_answer(outcome.document))
        return UiEvent::HeroServersError{std::string(HERO_SERVERS_UNAVAILABLE)};
      return UiEvent::HeroServers{std::move(outcome.document)};
    case JsonFetchOutcome::Kind::BadStatus:
      failure = "HTTP " + http::status_text(outcome.status);
      break;
    case JsonFetchOutcome::Kind::RequestFailed:
    case JsonFetchOutcome::Kind::BodyFailed:
      failure = std::move(outcome.error);
      break;
  }
  logging::debug(logging::kHomeHeroServers, "home-hero-servers ({}): {}", address, failure);
  return UiEvent::HeroServersError{std::move(failure)};
}

// The client of the task; nothing only when not even a default client can be built (each cycle then
// reports that error).
Result<std::shared_ptr<http::HttpClient>> build_client(const HeroServersOptions& options, asio::thread_pool& blocking) {
  http::ClientOptions client_options;
  client_options.total_timeout = options.total_timeout;
  client_options.connect_timeout = options.connect_timeout;
  auto client = http::make_http_client(client_options, blocking);
  if (client.ok()) return client;
  // The fallback drops the configured time-outs, so the caller has to bound each request itself.
  return http::make_http_client(http::ClientOptions{}, blocking);
}

}  // namespace

asio::awaitable<void> home_hero_servers_task(LauncherBundle bundle, SharedSettingsPtr settings, UiEventSender window,
                                             std::shared_ptr<LanguageNotifier> notifier, asio::thread_pool& blocking,
                                             HeroServersOptions options) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  auto client = build_client(options, blocking);

  for (;;) {
    // Read anew in each cycle, so a switch reaches the next address; the lambda returns a copy, so
    // no reference into the settings is held across a co_await.
    const std::string language = settings->read([](const LauncherSettings& s) { return s.language; });
    const std::optional<std::string> address = hero_servers_address(bundle, normalize_language(language));
    asio::steady_timer timer(executor, options.period);
    if (!address) {
      co_await timer.async_wait(asio::use_awaitable);
      continue;
    }

    if (client.ok()) {
      http::Request request(*address);
      request.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(HERO_SERVERS_USER_AGENT)}};
      // Also set per request, so that a fallback client without time-outs cannot hang the task.
      request.timeout = options.total_timeout;
      JsonFetchOutcome outcome = co_await fetch_json_document(*client, std::move(request), options.max_body_bytes);
      send_ui_event(window, cycle_event(*address, std::move(outcome)));
    } else {
      // A default outcome has the kind RequestFailed, so cycle_event logs this text and reports it
      // like a connection failure.
      JsonFetchOutcome outcome;
      outcome.error = client.error();
      send_ui_event(window, cycle_event(*address, std::move(outcome)));
    }

    // Restarts the timer, which has been running since before the request. Without this, a request
    // of 18 s would leave only 72 s of a 90 s period.
    timer.expires_after(options.period);
    if (notifier) {
      // The first wait to finish cancels the other. A signal given during the fetch is still
      // pending here, so the next cycle follows at once.
      co_await (timer.async_wait(asio::use_awaitable) || notifier->wait());
    } else {
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

void start_home_hero_servers_task(Runtime& runtime, LauncherBundle bundle, SharedSettingsPtr settings,
                                  UiEventSender window, std::shared_ptr<LanguageNotifier> notifier,
                                  HeroServersOptions options) {
  // The coroutine frame owns the moved arguments but holds the blocking pool by reference, so the
  // pool must outlive the task.
  asio::co_spawn(runtime.io(),
                 home_hero_servers_task(std::move(bundle), std::move(settings), std::move(window), std::move(notifier),
                                        runtime.blocking(), options),
                 report_if_failed());
}

}  // namespace launcher
