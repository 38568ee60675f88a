/*
 * Turns failed and refused HTTP transfers into HttpError values. A libcurl failure enters through
 * transport_error, which has the curl code, the system error number and the error buffer
 * classified into a kind and a phrase, then builds the message and attaches the causes. The other
 * builders cover outcomes that need no libcurl code and set a kind, a message, the URL and at
 * times one cause. The response_started arguments only choose the wording here: the field of that
 * name in HttpError keeps its default, so a caller that needs it sets it on the returned value.
 */
#include "user/http/http_error.hpp"

#include <cerrno>

#include <curl/curl.h>
#include <fmt/format.h>

#include "shared/os_error.hpp"
#include "user/http/status_reason.hpp"

namespace launcher::http {

namespace {

// The result carries no trailing punctuation; callers add ": " and their phrase.
std::string request_prefix(std::string_view url, bool response_started) {
  return response_started ? fmt::format("error reading response body for url ({})", url)
                          : fmt::format("error sending request for url ({})", url);
}

// Leaves causes empty, both error numbers 0 and response_started false; a builder that knows more
// fills them in afterwards.
HttpError make(ErrorKind kind, std::string message, std::string_view url) {
  HttpError e;
  e.kind = kind;
  e.message = std::move(message);
  e.url = std::string(url);
  return e;
}

// The phrase is a view that outlives the function returning it, so it must point at a string
// literal, not at a local or at the failure's buffer. An empty phrase means that no fixed wording
// applies, and transport_error then makes one from the curl code.
struct Classified {
  ErrorKind kind;
  std::string_view phrase;
};

// The error number wins; the buffer is searched only when the number is none of the four listed.
// With err 0 and a buffer ending in "Connection reset by peer", the match on "reset by peer" gives
// ConnectionReset. The search is case-sensitive.
Classified classify_socket_errno(int err, std::string_view buffer) {
  switch (err) {
    case ECONNRESET:
      return {ErrorKind::ConnectionReset, "connection reset"};
    case EPIPE:
      return {ErrorKind::ConnectionReset, "broken pipe"};
    case ECONNREFUSED:
      return {ErrorKind::ConnectionRefused, "connection refused"};
    case ETIMEDOUT:
      return {ErrorKind::Timeout, "connection timed out"};
    default:
      break;
  }
  // Some paths leave the error number unset but say what happened.
  if (buffer.find("reset by peer") != std::string_view::npos) return {ErrorKind::ConnectionReset, "connection reset"};
  if (buffer.find("Broken pipe") != std::string_view::npos) return {ErrorKind::ConnectionReset, "broken pipe"};
  if (buffer.find("unexpected eof") != std::string_view::npos) return {ErrorKind::UnexpectedEof, "unexpected eof"};
  // Kind Other tells the caller that neither the number nor the text decided.
  return {ErrorKind::Other, ""};
}

Classified classify(const TransferFailure& f) {
  switch (static_cast<CURLcode>(f.curl_code)) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      // After a connection this is the server's answer (HTTP/0.9, an unknown version), not the URL.
      if (f.connected) return {ErrorKind::Protocol, "invalid http response"};
      return {ErrorKind::InvalidRequest, "unsupported url scheme"};
    case CURLE_URL_MALFORMAT:
      return {ErrorKind::InvalidRequest, "invalid url"};
    case CURLE_COULDNT_RESOLVE_HOST:
      return {ErrorKind::Dns, "dns error"};
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {ErrorKind::Dns, "dns error (proxy)"};
    case CURLE_COULDNT_CONNECT: {
      // libcurl has one code for a failed connect, so only the system error number can split off a
      // refusal or a system time-out from the rest.
      if (f.os_errno == ECONNREFUSED) return {ErrorKind::ConnectionRefused, "connection refused"};
      if (f.os_errno == ETIMEDOUT) return {ErrorKind::Timeout, "failed to connect: connection timed out"};
      return {ErrorKind::Connect, "failed to connect"};
    }
    case CURLE_INTERFACE_FAILED:
      return {ErrorKind::Connect, "failed to connect"};
    case CURLE_OPERATION_TIMEDOUT:
      // The same curl code covers a time-out before and after connecting. Both phrases keep the
      // marker "timed out".
      return {ErrorKind::Timeout, f.connected ? "operation timed out" : "connection timed out"};
    case CURLE_SSL_CONNECT_ERROR: {
      // The buffer is left out, so only the error number can report a reset here. The kind stays
      // Tls in both cases; a reset merely adds its marker to the phrase, and EPIPE counts as a
      // reset too.
      Classified by_errno = classify_socket_errno(f.os_errno, {});
      if (by_errno.kind == ErrorKind::ConnectionReset)
        return {ErrorKind::Tls, "tls handshake failed: connection reset"};
      return {ErrorKind::Tls, "tls handshake failed"};
    }
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
      return {ErrorKind::Tls, "tls handshake failed"};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      // The phrase holds two markers, "tls handshake" and "certificate", so a text search for
      // either one finds it.
      return {ErrorKind::Certificate, "tls handshake failed: invalid peer certificate"};
    case CURLE_GOT_NOTHING:
      return {ErrorKind::UnexpectedEof, "unexpected eof: the server sent no reply"};
    case CURLE_PARTIAL_FILE:
      return {ErrorKind::UnexpectedEof, "unexpected eof: the body ended before its announced length"};
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: {
      Classified by_errno = classify_socket_errno(f.os_errno, f.error_buffer);
      // A specific cause replaces the plain send or receive failure; otherwise the phrase below
      // says which direction failed.
      if (by_errno.kind != ErrorKind::Other) return by_errno;
      return {ErrorKind::Other, f.curl_code == CURLE_SEND_ERROR ? "failure sending data to the peer"
                                                                : "failure receiving data from the peer"};
    }
    case CURLE_HTTP2_STREAM:
      return {ErrorKind::ConnectionReset, "connection reset: the http2 stream was not closed cleanly"};
    case CURLE_HTTP2:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP3:
      return {ErrorKind::Protocol, "invalid http response"};
    case CURLE_PROXY:
      return {ErrorKind::Proxy, "proxy error"};
    case CURLE_TOO_MANY_REDIRECTS:
      return {ErrorKind::Redirect, "too many redirects"};
    case CURLE_FILESIZE_EXCEEDED:
      return {ErrorKind::TooLarge, "the body exceeds the size limit"};
    case CURLE_ABORTED_BY_CALLBACK:
      return {ErrorKind::Aborted, "the transfer was stopped"};
    default:
      return {ErrorKind::Other, ""};
  }
}

}  // namespace

// With no default label, a compiler that checks enum switches can point out a kind added without a
// name. The return after the switch answers for a value outside the enumerators.
std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidRequest:
      return "invalid_request";
    case ErrorKind::Dns:
      return "dns";
    case ErrorKind::ConnectionRefused:
      return "connection_refused";
    case ErrorKind::Connect:
      return "connect";
    case ErrorKind::Tls:
      return "tls";
    case ErrorKind::Certificate:
      return "certificate";
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::ConnectionReset:
      return "connection_reset";
    case ErrorKind::UnexpectedEof:
      return "unexpected_eof";
    case ErrorKind::Protocol:
      return "protocol";
    case ErrorKind::Proxy:
      return "proxy";
    case ErrorKind::Redirect:
      return "redirect";
    case ErrorKind::TooLarge:
      return "too_large";
    case ErrorKind::Status:
      return "status";
    case ErrorKind::Cancelled:
      return "cancelled";
    case ErrorKind::Aborted:
      return "aborted";
    case ErrorKind::Other:
      return "other";
  }
  return "other";
}

// Example: message "x: dns error" with causes "dns error" and "no such host" gives "x: dns error →
// no such host", because the first cause already ends the text.
std::string HttpError::text() const {
  std::string out = message;
  for (const auto& cause : causes) {
    // The size test must come first: with a cause longer than the text the subtraction would wrap
    // around, and compare throws for a position past the end.
    if (out.size() >= cause.size() && out.compare(out.size() - cause.size(), cause.size(), cause) == 0) continue;
    out += " → ";
    out += cause;
  }
  return out;
}

HttpError transport_error(std::string_view url, const TransferFailure& failure) {
  Classified c = classify(failure);
  std::string phrase(c.phrase);
  // Example: curl code 27 has no case in classify, so the phrase becomes "transfer failed (curl
  // error 27)".
  if (phrase.empty()) phrase = fmt::format("transfer failed (curl error {})", failure.curl_code);
  // InvalidRequest gets the same opening as invalid_request_error, since the URL was turned down
  // before a request went out.
  std::string prefix = c.kind == ErrorKind::InvalidRequest ? fmt::format("builder error for url ({})", url)
                                                           : request_prefix(url, failure.response_started);
  HttpError e = make(c.kind, prefix + ": " + phrase, url);
  e.curl_code = failure.curl_code;
  e.os_errno = failure.os_errno;
  // A copy, because trailing line breaks are cut off and the failure is const.
  std::string buffer = failure.error_buffer;
  while (!buffer.empty() && (buffer.back() == '\n' || buffer.back() == '\r')) buffer.pop_back();
  // A buffer that was empty or held only line breaks is replaced by libcurl's general text for the
  // code, so the first cause is libcurl's in either case.
  if (buffer.empty()) buffer = curl_easy_strerror(static_cast<CURLcode>(failure.curl_code));
  e.causes.push_back(std::move(buffer));
  // Comes after libcurl's text to keep the causes nearest first. Zero means that no system error
  // was seen and adds nothing.
  if (failure.os_errno != 0) e.causes.push_back(os_error_text(failure.os_errno));
  return e;
}

// The message is the bare cancellation text without the URL, which is found only in the url field.
HttpError cancelled_error(std::string_view url) { return make(ErrorKind::Cancelled, std::string(kCancelledText), url); }

// The message equals that of total_timeout_error; only the cause tells a silent connection from a
// request that took too long.
HttpError read_timeout_error(std::string_view url, std::chrono::milliseconds idle, bool response_started) {
  HttpError e = make(ErrorKind::Timeout, request_prefix(url, response_started) + ": operation timed out", url);
  e.causes.push_back(fmt::format("no data received for {} ms", idle.count()));
  return e;
}

HttpError total_timeout_error(std::string_view url, std::chrono::milliseconds limit, bool response_started) {
  HttpError e = make(ErrorKind::Timeout, request_prefix(url, response_started) + ": operation timed out", url);
  e.causes.push_back(fmt::format("the request took longer than {} ms", limit.count()));
  return e;
}

// Used both when the announced length is over the limit and when the received bytes pass it, so
// the text does not say which.
HttpError body_too_large_error(std::string_view url, uint64_t limit) {
  return make(ErrorKind::TooLarge,
              fmt::format("error reading response body for url ({}): the body is larger than the limit of {} bytes",
                          url, limit),
              url);
}

HttpError aborted_error(std::string_view url) {
  return make(ErrorKind::Aborted, fmt::format("the receiver stopped the transfer for url ({})", url), url);
}

HttpError redirect_error(std::string_view url, std::string reason) {
  return make(ErrorKind::Redirect, fmt::format("error following redirect for url ({}): {}", url, reason), url);
}

// The transfer code also reports local set-up failures through this, such as a libcurl handle that
// could not be created.
HttpError invalid_request_error(std::string_view url, std::string reason) {
  return make(ErrorKind::InvalidRequest, fmt::format("builder error for url ({}): {}", url, reason), url);
}

HttpError status_error(long status, std::string_view url) {
  return make(ErrorKind::Status, fmt::format("HTTP status {} for url ({})", status_text(status), url), url);
}

}  // namespace launcher::http
