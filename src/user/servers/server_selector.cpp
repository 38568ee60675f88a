#include "user/servers/server_selector.hpp"

#include <atomic>
#include <memory>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "shared/unicode_trim.hpp"
#include "user/runtime/blocking_call.hpp"
#include "user/runtime/crash_handler.hpp"
#include "user/runtime/logging.hpp"
#include "user/patcher/update_source.hpp"
#include "user/config/update_server_list.hpp"
#include "user/patcher/update_source_label.hpp"

namespace launcher {

namespace {

// The resolver's query client, else one with default settings (test hooks kept).
Result<std::shared_ptr<http::HttpClient>> make_query_client(asio::thread_pool& blocking,
                                                            const ServerSelectorOptions& options) {
  auto configured =
      make_doh_query_client(blocking, options.resolver_timeout, options.extra_ca_pem, options.environment);
  if (configured.ok()) return configured;
  http::ClientOptions fallback;
  fallback.extra_ca_pem = options.extra_ca_pem;
  fallback.environment = options.environment;
  auto plain = http::make_http_client(fallback, blocking);
  if (plain.ok()) return plain;
  return make_error("the resolver's client cannot be built: " + plain.error());
}

// Address literals need no resolution: the resolver's probes send them through the plain client.
Result<std::shared_ptr<const ProbeClient>> make_resolving_client(const std::string& resolver_url,
                                                                 const http::ClientOptions& probe_options,
                                                                 std::shared_ptr<http::HttpClient> plain,
                                                                 asio::thread_pool& blocking,
                                                                 const ServerSelectorOptions& options) {
  auto query = make_query_client(blocking, options);
  if (!query.ok()) return std::move(query).take_error();
  DohResolver resolver(resolver_url, std::move(query.value()), blocking.get_executor());
  return ProbeClient::over_https(std::move(resolver), probe_options, std::move(plain), blocking);
}

uint64_t log_millis(UiMillis latency) {
  constexpr UiMillis kMax = UINT64_MAX;
  return static_cast<uint64_t>(latency > kMax ? kMax : latency);
}

// The clients of one choice, built on the blocking pool (each parses the CA bundle).
struct ProbeClients {
  std::shared_ptr<const ProbeClient> plain;
  std::shared_ptr<const ProbeClient> first;
  std::shared_ptr<const ProbeClient> second;  // null when the second resolver is not used
};

Result<ProbeClients> make_probe_clients(const NetworkConfig& network, bool with_second, asio::thread_pool& blocking,
                                        const ServerSelectorOptions& options) {
  http::ClientOptions probe_options = probe_client_options(network);
  probe_options.extra_ca_pem = options.extra_ca_pem;
  probe_options.environment = options.environment;
  ProbeClients clients;
  auto plain = make_client_or_default(probe_options, blocking);
  if (!plain.ok()) return std::move(plain).take_error();
  clients.plain = ProbeClient::system(plain.value());
  auto first = make_resolving_client(options.first_resolver_url, probe_options, plain.value(), blocking, options);
  if (!first.ok()) return std::move(first).take_error();
  clients.first = std::move(first.value());
  if (with_second) {
    auto second = make_resolving_client(options.second_resolver_url, probe_options, plain.value(), blocking, options);
    if (!second.ok()) return std::move(second).take_error();
    clients.second = std::move(second.value());
  }
  return clients;
}

using LookupAnswer = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// The pins of hosts the system cannot resolve itself. A lookup that has not answered within one
// probe request's limit counts as failed; it runs on to its end on the pool and its answer is
// dropped.
asio::awaitable<std::vector<http::AddressPin>> pins_the_system_needs(std::vector<http::AddressPin> pins,
                                                                     asio::thread_pool& blocking,
                                                                     const ServerSelectorOptions& options) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<http::AddressPin> kept;
  for (auto& pin : pins) {
    bool resolved = false;
    if (options.system_resolves) {
      resolved = options.system_resolves(pin.host);
    } else {
      // The answer comes through a channel, so that the wait can end at the limit while the lookup
      // itself (which cannot be interrupted) goes on.
      auto executor = co_await asio::this_coro::executor;
      auto answer = std::make_shared<LookupAnswer>(executor, 1);
      asio::post(blocking, [answer, host = pin.host] {
        (void)answer->try_send(asio::error_code{}, system_resolves_host(host));
      });
      asio::steady_timer limit(executor, options.request_limit);
      auto first = co_await (answer->async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
                             limit.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
      if (first.index() == 0) {
        auto [ec, found] = std::get<0>(first);
        resolved = !ec && found;
      }
    }
    if (!resolved) kept.push_back(std::move(pin));
  }
  co_return kept;
}

}  // namespace

std::vector<std::string> update_candidates(const ServerConfig& server) {
  std::vector<std::string> out;
  out.push_back(server.update_server_url);
  for (const auto& mirror : server.mirrors) {
    bool listed = false;
    for (const auto& c : out) listed = listed || c == mirror;
    if (!listed) out.push_back(mirror);
  }
  return out;
}

bool uses_second_resolver(const NetworkConfig& network, size_t candidate_count) {
  return !is_blank(network.dns_override) || candidate_count > 1;
}

asio::awaitable<Result<ServerChoice>> select_update_server(Config config, std::vector<UpdateMirrorEntry> mirrors,
                                                           std::string language, UiEventSender events,
                                                           asio::thread_pool& blocking, ServerSelectorOptions options) {
  const std::vector<std::string> candidates = update_candidates(config.server);

  // A local folder needs no probe and wins at once, wherever it stands in the list.
  for (const auto& candidate : candidates) {
    auto source = parse_update_source(candidate);
    if (!source.ok() || !source->is_local()) continue;
    UiEvent::SourceReady ready;
    ready.latency = 0;
    ready.label = update_source_label(language, candidate, mirrors);
    send_ui_event(events, std::move(ready));
    ServerChoice choice;
    choice.url = candidate;
    co_return choice;
  }

  const bool with_second = uses_second_resolver(config.network, candidates.size());
  auto build = [&config, with_second, &blocking, &options] {
    return make_probe_clients(config.network, with_second, blocking, options);
  };
  auto clients = co_await run_blocking(blocking, build);
  if (!clients.ok()) co_return std::move(clients).take_error();

  auto executor = co_await asio::this_coro::executor;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Room for every probe's one result, so that no probe ever waits to hand it over, and for the
  // deadline's mark.
  auto results = std::make_shared<ProbeResultChannel>(executor, 3 * candidates.size() + 1);
  for (const auto& candidate : candidates) {
    asio::co_spawn(executor, probe_mirror(candidate, clients->plain, results, stop, options.request_limit),
                   report_if_failed());
    asio::co_spawn(executor, probe_mirror(candidate, clients->first, results, stop, options.request_limit),
                   report_if_failed());
    if (clients->second) {
      asio::co_spawn(executor, probe_mirror(candidate, clients->second, results, stop, options.request_limit),
                     report_if_failed());
    }
  }

  // Failed probes send nothing: the wait lasts until a success or the whole deadline, which puts a
  // timed_out mark into the same channel so that whichever comes first is received first.
  asio::steady_timer deadline(executor, options.deadline);
  deadline.async_wait([results](std::error_code ec) {
    if (!ec) (void)results->try_send(asio::error::timed_out, ProbeResult{});
  });
  auto [ec, winner] = co_await results->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  stop->store(true);
  deadline.cancel();
  // Results that probes still send are dropped.
  results->close();

  if (!ec) {
    const std::string label = update_source_label(language, winner.url, mirrors);
    UiEvent::SourceReady ready;
    ready.latency = winner.latency;
    ready.label = label;
    send_ui_event(events, std::move(ready));
    logging::info(logging::kServerSelector, "Выбран сервер: {} ({}, пинг {} ms)", label, winner.url,
                  log_millis(winner.latency));
    ServerChoice choice;
    choice.latency = winner.latency;
    choice.url = std::move(winner.url);
    if (!winner.pins.empty()) choice.pins = co_await pins_the_system_needs(std::move(winner.pins), blocking, options);
    co_return choice;
  }

  ServerChoice fallback;
  fallback.url = config.server.update_server_url;
  UiEvent::SourceReady ready;
  ready.latency = 0;
  ready.label = update_source_label(language, fallback.url, mirrors);
  send_ui_event(events, std::move(ready));
  logging::warn(logging::kServerSelector, "Ни один сервер не ответил, используем основной из конфига");
  co_return fallback;
}

}  // namespace launcher
