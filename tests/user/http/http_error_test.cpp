/*
 * Checks how failures become HttpError values: the kind each one gets and the wording of its
 * message and joined text. The table test fills a TransferFailure with a libcurl code, an errno
 * and two phase flags, passes it to transport_error and inspects the result. The other tests cover
 * the message prefix, the joining of causes and the errors built without a libcurl code. No
 * transfer is run, so each case is plain data.
 */
#include "user/http/http_error.hpp"

#include <cerrno>

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace launcher::http {
namespace {

// Changes only A to Z, so the bytes of the UTF-8 arrow in an error text stay as they are and the
// locale plays no part.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

TEST(HttpError, LibcurlFailuresMapToKindsAndMarkerPhrases) {
  struct Case {
    CURLcode code;
    // Decides the kind where the curl code alone is too coarse: CURLE_COULDNT_CONNECT gives
    // ConnectionRefused with ECONNREFUSED, Timeout with ETIMEDOUT and Connect with ENETUNREACH.
    int os_errno;
    bool started;
    bool connected;
    ErrorKind kind;
    // Has to be written in lower case, because it is searched for in the lowered text.
    const char* marker;
  } cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, false, false, ErrorKind::Dns, "dns error"},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, false, false, ErrorKind::Dns, "dns error"},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, false, false, ErrorKind::ConnectionRefused, "connection refused"},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, false, false, ErrorKind::Connect, "failed to connect"},
      {CURLE_COULDNT_CONNECT, ETIMEDOUT, false, false, ErrorKind::Timeout, "timed out"},
      {CURLE_OPERATION_TIMEDOUT, 0, false, false, ErrorKind::Timeout, "connection timed out"},
      {CURLE_OPERATION_TIMEDOUT, 0, true, true, ErrorKind::Timeout, "timed out"},
      {CURLE_SSL_CONNECT_ERROR, 0, false, true, ErrorKind::Tls, "tls handshake"},
      {CURLE_PEER_FAILED_VERIFICATION, 0, false, true, ErrorKind::Certificate, "certificate"},
      {CURLE_SSL_CACERT_BADFILE, 0, false, false, ErrorKind::Certificate, "certificate"},
      {CURLE_RECV_ERROR, ECONNRESET, true, true, ErrorKind::ConnectionReset, "connection reset"},
      {CURLE_SEND_ERROR, EPIPE, false, true, ErrorKind::ConnectionReset, "broken pipe"},
      {CURLE_PARTIAL_FILE, 0, true, true, ErrorKind::UnexpectedEof, "unexpected eof"},
      {CURLE_GOT_NOTHING, 0, false, true, ErrorKind::UnexpectedEof, "unexpected eof"},
      {CURLE_HTTP2_STREAM, 0, true, true, ErrorKind::ConnectionReset, "connection reset"},
      {CURLE_WEIRD_SERVER_REPLY, 0, false, true, ErrorKind::Protocol, "error sending request"},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, false, false, ErrorKind::InvalidRequest, "unsupported url scheme"},
  };
  for (const auto& c : cases) {
    TransferFailure f;
    f.curl_code = c.code;
    f.os_errno = c.os_errno;
    // Ends in a line feed so that the check for '\n' below really exercises the trimming.
    f.error_buffer = "libcurl says something\n";
    f.response_started = c.started;
    f.connected = c.connected;
    HttpError e = transport_error("http://h/x", f);
    EXPECT_EQ(e.kind, c.kind) << curl_easy_strerror(c.code);
    std::string text = e.text();
    EXPECT_NE(ascii_lower(text).find(c.marker), std::string::npos) << text;
    // libcurl's own text follows, without its line end.
    EXPECT_NE(text.find(" → libcurl says something"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(e.url, "http://h/x");
  }
}

TEST(HttpError, PhaseDecidesTheMessagePrefix) {
  TransferFailure f;
  f.curl_code = CURLE_RECV_ERROR;
  f.os_errno = ECONNRESET;
  EXPECT_EQ(transport_error("http://h/x", f).message, "error sending request for url (http://h/x): connection reset");
  // Only this flag changes between the two calls, so the new prefix comes from the phase and the
  // "connection reset" tail still from the errno.
  f.response_started = true;
  EXPECT_EQ(transport_error("http://h/x", f).message,
            "error reading response body for url (http://h/x): connection reset");
}

TEST(HttpError, TextJoinsCausesAndSkipsARepeatedTail) {
  HttpError e;
  e.message = "a: b";
  // "b" is dropped because "a: b" already ends with it, and the empty cause adds no arrow.
  e.causes = {"b", "", "c", "d"};
  EXPECT_EQ(e.text(), "a: b → c → d");
  // The first "x" is appended; the second then matches the end of "a: b → x" and is dropped.
  e.causes = {"x", "x"};
  EXPECT_EQ(e.text(), "a: b → x");
}

TEST(HttpError, OwnErrorsCarryTheirKinds) {
  EXPECT_EQ(cancelled_error("u").message, "Операция отменена");
  EXPECT_TRUE(cancelled_error("u").cancelled());
  EXPECT_NE(read_timeout_error("u", std::chrono::milliseconds(500), true).text().find("timed out"), std::string::npos);
  EXPECT_EQ(body_too_large_error("u", 65536).kind, ErrorKind::TooLarge);
  EXPECT_NE(body_too_large_error("u", 65536).message.find("65536"), std::string::npos);
  EXPECT_EQ(status_error(404, "http://h/x").message, "HTTP status 404 Not Found for url (http://h/x)");
  EXPECT_EQ(redirect_error("u", "r").kind, ErrorKind::Redirect);
}

}  // namespace
}  // namespace launcher::http
