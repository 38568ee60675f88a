#pragma once
// The one HTTP client of the launcher: libcurl transfers run on the runtime's blocking pool, awaited
// from coroutines. A client keeps its connections alive between requests (per origin, at most
// `max_idle_per_host` idle handles, each closed after `idle_lifetime` unused), shares its DNS cache
// and TLS sessions among its transfers, speaks HTTP/2 where the server offers it over TLS, and only
// ever speaks http and https (redirects included; never from https to http).
//
// TLS trusts only the public roots built into the executable, never the system store.
// libcurl's verbose output is never enabled: it would print request headers and proxy credentials.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "platform/environment.hpp"
#include "shared/result.hpp"
#include "user/http/http_error.hpp"
#include "user/http/http_request.hpp"
#include "user/http/proxy_setting.hpp"

namespace launcher::http {

// A fixed address for a host and port (libcurl's CURLOPT_RESOLVE "host:port:addr[,addr]"): the
// connection goes to the address while TLS still checks the certificate against the host name.
struct AddressPin {
  std::string host{};
  uint16_t port = 443;
  std::vector<std::string> addresses{};  // IPv4 or IPv6 literals, tried in order

  bool operator==(const AddressPin&) const = default;
};

struct ClientOptions {
  // Longest time to establish a connection (TCP and TLS); none leaves libcurl's 300 s.
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // Longest wait for the next bytes of a response once the request is under way; none: no limit.
  std::optional<std::chrono::milliseconds> read_timeout{};
  // Longest time for a whole request, redirects and body included; none: no limit.
  std::optional<std::chrono::milliseconds> total_timeout{};
  ProxySetting proxy{};
  std::vector<AddressPin> address_pins{};
  std::optional<std::string> user_agent{};  // none: no User-Agent header
  size_t max_idle_per_host = 16;            // finished transfers kept per origin, each with its live connection
  std::chrono::seconds idle_lifetime{90};
  std::chrono::seconds tcp_keepalive_idle{30};
  unsigned max_redirects = 10;
  // Where the environment's proxy variables are read (the process environment when empty).
  platform::EnvLookup environment{};
  // Tests only: one more trusted CA (PEM), added to the built-in roots. Nothing outside the program
  // can set it.
  std::string extra_ca_pem{};
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  virtual ~HttpClient() = default;

  // Blocking calls: they run the transfer on the calling thread. Use them only on the blocking pool.
  // The whole body, up to `request.max_body_bytes`. An answer outside 200..299 is returned with its
  // status and headers; its body only when `request.read_error_body` is set. Without that flag such
  // an answer is decided at its head: a body that then breaks off or stalls is no failure.
  virtual HttpResult<Response> fetch_blocking(const Request& request, std::stop_token stop = {}) = 0;
  // The body piece by piece to `handlers`, whatever the status (`on_headers` decides whether to go
  // on); returns the final response's head.
  virtual HttpResult<ResponseHead> stream_blocking(const Request& request, const StreamHandlers& handlers,
                                                   std::stop_token stop = {}) = 0;

  // The same, awaited (a test double overrides the blocking calls): the transfer runs on the blocking pool and the
  // coroutine resumes on its own executor. Cancelling the awaiting coroutine (its cancellation slot) ends the transfer
  // with ErrorKind::Cancelled within about 100 ms. The handlers run on the pool's thread.
  asio::awaitable<HttpResult<Response>> fetch(Request request);
  asio::awaitable<HttpResult<ResponseHead>> stream(Request request, StreamHandlers handlers);

  virtual const ClientOptions& options() const = 0;
  // Idle handles kept for reuse (for tests of keep-alive).
  virtual size_t idle_handles() const = 0;

 protected:
  explicit HttpClient(asio::thread_pool::executor_type blocking) : blocking_(blocking) {}

 private:
  asio::thread_pool::executor_type blocking_;
};

// Builds a client. Fails only when libcurl cannot be set up with these options (a pin that is not an
// address, no CA certificate at all, libcurl out of memory).
Result<std::shared_ptr<HttpClient>> make_http_client(const ClientOptions& options, asio::thread_pool& blocking);

}  // namespace launcher::http
