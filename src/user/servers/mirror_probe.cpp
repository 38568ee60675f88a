#include "user/servers/mirror_probe.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <asio/ip/address.hpp>

#include "shared/url_parts.hpp"
#include "user/runtime/blocking_call.hpp"
#include "user/patcher/update_source.hpp"

namespace launcher {

namespace {

using Clock = std::chrono::steady_clock;

// The probe's requests, in order. `restart_clock`: the latency of a success counts from this
// request's start; otherwise from the start of the previous request that restarted it (so a success
// of the last manifest request includes the time spent on the first).
struct ProbeStep {
  http::Method method;
  const char* suffix;
  bool one_byte_range;
  bool restart_clock;
};
constexpr ProbeStep kSteps[] = {
    {http::Method::Head, "/health", false, true},
    {http::Method::Head, "", false, true},
    {http::Method::Get, "/game/manifest.json", true, true},
    {http::Method::Get, "/manifest.json", true, false},
};

bool is_address_literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return true;
  std::error_code ec;
  (void)asio::ip::make_address(std::string(host), ec);
  return !ec;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

http::ClientOptions probe_client_options(const NetworkConfig& network) {
  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(std::clamp<uint64_t>(network.connect_timeout_sec, 2, 5));
  options.total_timeout = std::chrono::seconds(std::clamp<uint64_t>(network.read_timeout_sec, 3, 6));
  options.max_idle_per_host = 1;
  options.proxy = http::ProxySetting::environment();
  return options;
}

Result<std::shared_ptr<http::HttpClient>> make_client_or_default(const http::ClientOptions& options,
                                                                 asio::thread_pool& blocking) {
  auto configured = http::make_http_client(options, blocking);
  if (configured.ok()) return configured;
  http::ClientOptions fallback;
  fallback.address_pins = options.address_pins;
  fallback.extra_ca_pem = options.extra_ca_pem;
  fallback.environment = options.environment;
  auto plain = http::make_http_client(fallback, blocking);
  if (plain.ok()) return plain;
  return make_error("the probe client cannot be built: " + plain.error());
}

std::shared_ptr<const ProbeClient> ProbeClient::system(std::shared_ptr<http::HttpClient> client) {
  std::shared_ptr<ProbeClient> made(new ProbeClient());
  made->shared_ = std::move(client);
  return made;
}

std::shared_ptr<const ProbeClient> ProbeClient::over_https(DohResolver resolver, http::ClientOptions options,
                                                           std::shared_ptr<http::HttpClient> direct,
                                                           asio::thread_pool& blocking) {
  std::shared_ptr<ProbeClient> made(new ProbeClient());
  made->shared_ = std::move(direct);
  made->resolver_.emplace(std::move(resolver));
  made->options_ = std::move(options);
  made->blocking_ = &blocking;
  return made;
}

asio::awaitable<http::HttpResult<ProbeRoute>> ProbeClient::route(std::string url) const {
  ProbeRoute route;
  route.client = shared_;
  if (!resolver_) co_return route;
  auto parts = parse_url_parts(url);
  // Nothing to resolve: the request itself reports what is wrong with the URL or connects directly.
  if (!parts.ok() || parts->host.empty() || parts->port == 0 || is_address_literal(parts->host)) co_return route;

  // libcurl matches pinned names without regard to case; the query is sent in the same form.
  std::string host = ascii_lower(parts->host);
  auto answer = co_await resolver_->doh_resolve(host);
  if (!answer.ok()) co_return std::move(answer).error();

  http::AddressPin pin;
  pin.host = host;
  pin.port = parts->port;
  for (const auto& address : answer->addresses) pin.addresses.push_back(address.to_string());
  http::ClientOptions options = options_;
  options.address_pins.push_back(pin);
  // Building a client parses the CA bundle: keep that off the runtime's workers.
  auto build = [&options, this] { return make_client_or_default(options, *blocking_); };
  auto client = co_await run_blocking(*blocking_, build);
  if (!client.ok()) co_return http::invalid_request_error(url, client.error());
  route.client = std::move(client.value());
  if (answer->from_service) route.pins.push_back(std::move(pin));
  co_return route;
}

asio::awaitable<void> probe_mirror(std::string url, std::shared_ptr<const ProbeClient> client,
                                   std::shared_ptr<ProbeResultChannel> results, std::shared_ptr<std::atomic<bool>> stop,
                                   std::chrono::milliseconds request_limit) {
  if (stop->load()) co_return;
  const std::string base(strip_trailing_slashes(url));
  std::optional<ProbeRoute> route;
  Clock::time_point clock_start = Clock::now();
  for (const ProbeStep& step : kSteps) {
    if (stop->load()) co_return;
    const Clock::time_point start = Clock::now();
    if (step.restart_clock) clock_start = start;
    const Clock::time_point limit = start + request_limit;
    const std::string target = base + step.suffix;

    // Name resolution is part of the connection and so of the request's time.
    if (!route) {
      auto found = co_await client->route(target);
      if (!found.ok()) continue;
      route = std::move(found.value());
    }
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now());
    if (remaining.count() <= 0) continue;

    http::Request request(target);
    request.method = step.method;
    if (step.one_byte_range) request.range = "bytes=0-0";
    request.timeout = remaining;
    // Only the status counts: the body is never read (a GET stops at the response head).
    auto status = std::make_shared<std::atomic<long>>(0);
    const bool head_only = step.method == http::Method::Head;
    http::StreamHandlers handlers(
        [status, head_only](const http::ResponseHead& head) {
          status->store(head.status);
          return head_only;
        },
        [](std::string_view) { return false; });
    auto outcome = co_await route->client->stream(request, handlers);
    const long code = outcome.ok() ? outcome->status : status->load();
    if (code < 200 || code > 299) continue;
    if (stop->load()) co_return;

    ProbeResult result;
    result.latency = static_cast<UiMillis>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clock_start).count());
    result.url = url;
    result.pins = route->pins;
    // The channel holds one result of every probe, so this never finds it full; once the choice has
    // decided it is closed and the result is dropped.
    (void)results->try_send(asio::error_code{}, std::move(result));
    co_return;
  }
}

}  // namespace launcher
