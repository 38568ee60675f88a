#pragma once
// One request driven through libcurl on the calling thread: redirects followed by hand (so https
// never falls back to http), body limits, cancellation, the read-idle watchdog and the error
// classification. Used by the HTTP client; not a public interface.
#include <stop_token>

#include <curl/curl.h>
#include <openssl/types.h>

#include "user/http/http_client.hpp"

namespace launcher::http::detail {

// The client-wide libcurl settings every transfer applies.
struct TransferSettings {
  const ClientOptions* options = nullptr;
  curl_blob ca_bundle{};           // built-in roots (and the tests' extra CA), PEM
  X509_STORE* ca_store = nullptr;  // the same, parsed once; handed to every TLS connection
  CURLSH* share = nullptr;         // DNS cache and TLS sessions
  curl_slist* resolve = nullptr;   // address pins
  platform::EnvLookup environment;
};

// Runs `request` on `multi` (which keeps the connections for reuse). With `handlers` the body goes
// to them and the result's body stays empty; without, the body is collected.
HttpResult<Response> run_transfer(CURLM* multi, const TransferSettings& settings, const Request& request,
                                  const StreamHandlers* handlers, std::stop_token stop);

}  // namespace launcher::http::detail
