#pragma once
// The probe of one update server: up to four short requests ("/health", the base, the two classic
// manifests with a one-byte range), each limited to a few seconds and stopped at the response head;
// the first answer with a success status is reported on a channel with its latency.
//
// A probe reaches its server through a ProbeClient: either the system's name resolution or a
// resolver over HTTPS, whose addresses are pinned into the client (CURLOPT_RESOLVE) so that TLS still
// checks the certificate against the server's real host name.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/thread_pool.hpp>

#include "user/config/config.hpp"
#include "user/servers/doh_resolver.hpp"
#include "user/http/http_client.hpp"
#include "user/channels/ui_event.hpp"

namespace launcher {

// Longest time of one probe request, from its start (name resolution included) to the response head.
inline constexpr std::chrono::milliseconds kProbeRequestLimit{3000};

// A probe's success: its latency and the candidate text it was given, unchanged.
struct ProbeResult {
  UiMillis latency = 0;
  std::string url{};
  // The addresses by which a resolver over HTTPS reached the server's host; empty when the system's
  // name resolution did (or the host is an address literal).
  std::vector<http::AddressPin> pins{};
};

using ProbeResultChannel = asio::experimental::concurrent_channel<void(asio::error_code, ProbeResult)>;

// The settings of every probe client: connect time-out clamp(connect_timeout_sec, 2, 5) s, total
// time-out of one request clamp(read_timeout_sec, 3, 6) s, one idle connection per host. The
// configured proxy is not used (the environment's proxy variables still are).
http::ClientOptions probe_client_options(const NetworkConfig& network);

// A client with these options, else one with default settings (keeping the test hooks
// `extra_ca_pem` and `environment`); an error only when neither can be built.
Result<std::shared_ptr<http::HttpClient>> make_client_or_default(const http::ClientOptions& options,
                                                                 asio::thread_pool& blocking);

// The client a probe sends a request through, and the pins that route it.
struct ProbeRoute {
  std::shared_ptr<http::HttpClient> client{};
  std::vector<http::AddressPin> pins{};
};

// One way of reaching update servers: the system's name resolution through one shared client, or a
// resolver over HTTPS. Shared read-only by every probe of one choice.
class ProbeClient {
 public:
  // The system resolves names; every probe shares `client`.
  static std::shared_ptr<const ProbeClient> system(std::shared_ptr<http::HttpClient> client);

  // `resolver` resolves host names; each probe then sends through a client of its own made with
  // `options` and the answer's addresses pinned for the host and port. Address literals go
  // through `direct` unresolved.
  static std::shared_ptr<const ProbeClient> over_https(DohResolver resolver, http::ClientOptions options,
                                                       std::shared_ptr<http::HttpClient> direct,
                                                       asio::thread_pool& blocking);

  // The route for requests to `url`'s host: the shared client, or (over HTTPS) a client with the
  // resolved addresses pinned. A failed resolution is a Dns error.
  asio::awaitable<http::HttpResult<ProbeRoute>> route(std::string url) const;

  bool resolves_over_https() const { return resolver_.has_value(); }

 private:
  ProbeClient() = default;

  std::shared_ptr<http::HttpClient> shared_;
  std::optional<DohResolver> resolver_;
  http::ClientOptions options_;
  asio::thread_pool* blocking_ = nullptr;
};

// Probes `url` (a candidate text, used unchanged in the result; trailing '/' removed for the
// requests). Reads `stop` before each request and ends when it is set; a success while it is still
// clear goes to `results` (never waits: the channel has room for every probe's one result). Sends
// nothing when every request fails.
asio::awaitable<void> probe_mirror(std::string url, std::shared_ptr<const ProbeClient> client,
                                   std::shared_ptr<ProbeResultChannel> results, std::shared_ptr<std::atomic<bool>> stop,
                                   std::chrono::milliseconds request_limit = kProbeRequestLimit);

}  // namespace launcher
