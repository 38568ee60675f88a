#pragma once
// The automatic choice of update server: every configured server is probed at once over the
// system's name resolution and one or two resolvers over HTTPS; the first probe that succeeds picks
// the server (no ranking by speed). A local folder among the candidates wins at once without any
// probe. When nothing answers before the deadline, the configured primary address is used.
// Reports the outcome to the window (UiEvent::SourceReady) and logs it under
// logging::kServerSelector.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "platform/environment.hpp"
#include "shared/result.hpp"
#include "user/config/config.hpp"
#include "user/servers/doh_resolver.hpp"
#include "user/http/http_client.hpp"
#include "user/config/launcher_bundle.hpp"
#include "user/servers/mirror_probe.hpp"
#include "user/channels/ui_event.hpp"
#include "user/channels/ui_event_channel.hpp"

namespace launcher {

// Public DNS-over-HTTPS services that answer the JSON query form, addressed by IP literals (their
// certificates name these addresses).
inline constexpr std::string_view kFirstDohResolverUrl = "https://1.1.1.1/dns-query";
inline constexpr std::string_view kSecondDohResolverUrl = "https://8.8.8.8/resolve";

// How long the choice waits for a probe's success after the last probe was started.
inline constexpr std::chrono::milliseconds kServerChoiceDeadline{4000};

struct ServerSelectorOptions {
  // The resolvers over HTTPS. The second one is used only when there are several candidates or a
  // DNS override is configured.
  std::string first_resolver_url{kFirstDohResolverUrl};
  std::string second_resolver_url{kSecondDohResolverUrl};
  std::chrono::milliseconds deadline = kServerChoiceDeadline;
  std::chrono::milliseconds request_limit = kProbeRequestLimit;
  std::chrono::milliseconds resolver_timeout = kDohQueryTimeout;
  // Tests only: one more trusted CA for every client of the choice, and where the proxy variables
  // are read (the process environment when empty).
  std::string extra_ca_pem{};
  platform::EnvLookup environment{};
  // Whether the system's own name resolution finds a host (blocking); the system's resolver, bounded
  // by `request_limit`, when empty.
  std::function<bool(const std::string& host)> system_resolves{};
};

struct ServerChoice {
  UiMillis latency = 0;  // the winning probe's time; 0 when no probe chose the server
  std::string url{};     // the candidate text, unchanged
  // When the winning probe reached its server through a resolver over HTTPS and the system's own
  // name resolution cannot find that host: the addresses the probe used for the server's host and
  // port. The update client should pin them (ClientOptions::address_pins) so that its own requests
  // reach the server the same way. Empty otherwise: a host the system resolves is left to it, so
  // the client follows the system's (nearer, changing) answers.
  std::vector<http::AddressPin> pins{};
};

// The addresses to choose from: `update_server_url` first (also when empty), then each mirror that
// is not byte for byte equal to one already listed. Not trimmed, slashes kept.
std::vector<std::string> update_candidates(const ServerConfig& server);

// Whether the second resolver over HTTPS probes too: a DNS override is configured (its text plays
// no other part) or there is more than one candidate.
bool uses_second_resolver(const NetworkConfig& network, size_t candidate_count);

// Chooses the update server; runs on the caller's executor and starts the probes there as
// independent tasks, which may outlive the call (they stop at their next request). Returns after
// at most about `options.deadline`. Fails only when no HTTP client at all can be built.
asio::awaitable<Result<ServerChoice>> select_update_server(Config config, std::vector<UpdateMirrorEntry> mirrors,
                                                           std::string language, UiEventSender events,
                                                           asio::thread_pool& blocking,
                                                           ServerSelectorOptions options = {});

}  // namespace launcher
