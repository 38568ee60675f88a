#pragma once
// Name resolution over HTTPS: the IPv4 addresses of a host name from one request to a public
// DNS-over-HTTPS service in its JSON form ("application/dns-json"), and the system's resolver when
// the service's answer holds no usable address.
//
// The service is addressed by an IP literal, so reaching it needs no name resolution of its own.
// The update-server probes use it to reach servers whose names the system cannot resolve; the
// addresses then go to the probe's HTTP client as address pins, so TLS still checks the server's
// certificate against its real host name.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/thread_pool.hpp>

#include "platform/environment.hpp"
#include "shared/result.hpp"
#include "user/http/http_client.hpp"

namespace launcher {

// The addresses of a host, in the order given (port-less: the connection adds its URL's port).
struct DohAnswer {
  std::vector<asio::ip::address> addresses{};
  // True when the addresses came from the service's answer; false when the system's resolver (or
  // the host being an address literal) gave them.
  bool from_service = false;
};

// Time-out of one query, connection and TLS included.
inline constexpr std::chrono::milliseconds kDohQueryTimeout{3000};

// The IPv4 addresses of the "Answer" array of a JSON answer body, in order: each element that is an
// object with "type" the integer 1 and "data" a dotted-decimal IPv4 text of at most 15 bytes.
// Alias (type 5) and IPv6 (type 28) records and anything malformed are passed over; nothing else of
// the answer (status, TTL, question) is read. An empty list when there is no usable record; an
// error only when the body is not one valid JSON document.
Result<std::vector<asio::ip::address_v4>> parse_doh_answer(std::string_view body);

// "{resolver_url}?name={host}&type=A", the host percent-encoded so that a name holding '&', '#' or
// a blank cannot add query parameters or cut the query short.
std::string doh_query_url(std::string_view resolver_url, std::string_view host);

// The client a resolver queries through: only a total time-out per request. `extra_ca_pem` and
// `environment` are for tests (a loopback service, no proxy variables).
Result<std::shared_ptr<http::HttpClient>> make_doh_query_client(asio::thread_pool& blocking,
                                                                std::chrono::milliseconds timeout = kDohQueryTimeout,
                                                                std::string extra_ca_pem = {},
                                                                platform::EnvLookup environment = {});

// One lookup: the query, the parse and the system fallback. A failure is a Dns error of the HTTP
// client whose causes name what went wrong (the service's transport error, a body that is not
// JSON, the system's answer); a service that fails is never followed by another resolver.
asio::awaitable<http::HttpResult<DohAnswer>> doh_lookup(std::string resolver_url, std::string host,
                                                        std::shared_ptr<http::HttpClient> query_client,
                                                        asio::thread_pool::executor_type blocking);

// True when the system's name resolution gives the host at least one address. Blocking.
bool system_resolves_host(const std::string& host);

// A resolver bound to one service. Copies are cheap and share the query client; it holds no
// mutable state, so many lookups may run at once.
class DohResolver {
 public:
  DohResolver(std::string resolver_url, std::shared_ptr<http::HttpClient> query_client,
              asio::thread_pool::executor_type blocking)
      : resolver_url_(std::move(resolver_url)), query_client_(std::move(query_client)), blocking_(blocking) {}

  // The lookup of `host`, not started until awaited; it owns copies of everything it needs.
  asio::awaitable<http::HttpResult<DohAnswer>> doh_resolve(std::string host) const {
    return doh_lookup(resolver_url_, std::move(host), query_client_, blocking_);
  }

  const std::string& resolver_url() const { return resolver_url_; }

 private:
  std::string resolver_url_;
  std::shared_ptr<http::HttpClient> query_client_;
  asio::thread_pool::executor_type blocking_;
};

}  // namespace launcher
