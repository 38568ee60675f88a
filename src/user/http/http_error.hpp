#pragma once
// Failures of HTTP requests as values: a kind that callers branch on, the error's own text and its
// causes (nearest first), so the error can be rendered as one chain of texts.
//
// Every transport failure's text names its kind with a fixed phrase that the update job's error
// classification looks for: "dns error", "connection refused", "failed to connect",
// "tls handshake" / "certificate", "timed out", "connection reset", "unexpected eof". libcurl's
// own description (its error buffer) and the system's error text follow as causes.
#include <cassert>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/typed_result.hpp"

namespace launcher::http {

enum class ErrorKind {
  InvalidRequest,     // the request could not be built: bad URL, scheme other than http/https, bad header
  Dns,                // the host (or the proxy) name could not be resolved
  ConnectionRefused,  // the server refused the connection
  Connect,            // any other failure to connect
  Tls,                // the TLS handshake failed
  Certificate,        // the server's certificate was not accepted
  Timeout,            // connect, read-idle or total time-out
  ConnectionReset,    // the connection was reset (or the pipe broke) while it was in use
  UnexpectedEof,      // the server closed the connection before the response was complete
  Protocol,           // the server's answer is not valid HTTP
  Proxy,              // the proxy refused or failed the tunnel
  Redirect,           // a redirect was refused: too many, https to http, or to another scheme
  TooLarge,           // the body exceeds the caller's limit
  Status,             // the caller turned a status outside 200..299 into an error (status_error)
  Cancelled,          // the cancel flag or the caller's cancellation ended the transfer
  Aborted,            // a response handler of the caller asked to stop
  Other,
};

// A short English name of the kind ("dns", "timeout", ...), for tests and diagnostics.
std::string_view error_kind_name(ErrorKind kind);

// The text of a transfer that the cancel flag ended; the update engine's cancellation text.
inline constexpr std::string_view kCancelledText = "Операция отменена";

struct HttpError {
  ErrorKind kind = ErrorKind::Other;
  std::string message;              // the error's own text, marker phrase included
  std::vector<std::string> causes;  // underlying causes, nearest first (libcurl's text, the system's)
  std::string url;                  // the URL being fetched when it failed (may be a redirect target)
  int curl_code = 0;                // the CURLcode, 0 when the failure is not libcurl's
  int os_errno = 0;                 // the system error number libcurl saw, 0 when none
  // The final response's status and headers had arrived: the failure broke off its body. False for
  // failures before any answer (connect, TLS, sending, waiting for the head).
  bool response_started = false;

  // The message followed by each cause with " → ", skipping a cause that the text built so far
  // already ends with (an empty cause included).
  std::string text() const;

  bool cancelled() const { return kind == ErrorKind::Cancelled; }
};

// What libcurl reported about a failed transfer.
struct TransferFailure {
  int curl_code = 0;              // CURLcode of the transfer
  int os_errno = 0;               // CURLINFO_OS_ERRNO
  std::string error_buffer;       // CURLOPT_ERRORBUFFER text (may be empty)
  bool response_started = false;  // the final response's headers had arrived
  bool connected = false;         // a connection to the server (or proxy) had been established
};

// The error for a failed libcurl transfer of `url`, with its kind, marker phrase and causes.
HttpError transport_error(std::string_view url, const TransferFailure& failure);

// Errors that the client itself decides.
HttpError cancelled_error(std::string_view url);
HttpError read_timeout_error(std::string_view url, std::chrono::milliseconds idle, bool response_started);
HttpError total_timeout_error(std::string_view url, std::chrono::milliseconds limit, bool response_started);
HttpError body_too_large_error(std::string_view url, uint64_t limit);
HttpError aborted_error(std::string_view url);
HttpError redirect_error(std::string_view url, std::string reason);
HttpError invalid_request_error(std::string_view url, std::string reason);

// A status outside 200..299 as an error, for callers that treat it as one:
// "HTTP status 404 Not Found for url (…)".
HttpError status_error(long status, std::string_view url);

// The result of a request: a value or an HttpError.
template <class T>
using HttpResult = TypedResult<T, HttpError>;

}  // namespace launcher::http
