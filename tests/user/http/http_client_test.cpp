/*
 * Drives the HTTP client end to end, mostly against local servers told to cut, stall, reset, delay
 * or redirect their answers, and checks the response or the error kind and text that comes back.
 * Most tests take a client from the fixture, issue a Request through fetch_blocking or
 * stream_blocking, and compare the result with what the server recorded. The served files hold
 * bytes from pattern(), so expected bodies and slices of them can be recomputed. The clients share
 * the fixture's thread pool, which is joined before the other members go away.
 */
#include "user/http/http_client.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "support/http2_test_server.hpp"
#include "support/http_test_server.hpp"
#include "support/process_runner.hpp"

namespace launcher::http {
namespace {

using launcher::testing::closed_loopback_port;
using launcher::testing::Http2TestServer;
using launcher::testing::HttpTestServer;
using launcher::testing::make_test_certificates;
using launcher::testing::PathFault;
using launcher::testing::RawTcpServer;
using launcher::testing::TempDir;
using launcher::testing::TestCertificates;
using launcher::testing::write_file;
using std::chrono::milliseconds;

using Clock = std::chrono::steady_clock;

// Changes only A to Z and leaves other bytes alone, so UTF-8 text in an error message, such as
// Cyrillic, passes through intact whatever the locale.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The network markers the update job looks for in error texts (ASCII letters lower-cased).
bool has_server_marker(const std::string& text) {
  // The entries must be lower-case, since they are searched for in text that has already been
  // lowered.
  static const char* markers[] = {"http 404",
                                  "status 404",
                                  "error sending request",
                                  "connection refused",
                                  "failed to connect",
                                  "connection reset",
                                  "connection timed out",
                                  "timed out",
                                  "timeout",
                                  "dns error",
                                  "error resolving",
                                  "tls handshake",
                                  "certificate",
                                  "unexpected eof",
                                  "broken pipe"};
  std::string lower = ascii_lower(text);
  for (const char* m : markers) {
    if (lower.find(m) != std::string::npos) return true;
  }
  return false;
}

// Makes n reproducible lower-case letters. The step of 7 walks the alphabet and i / 26 shifts each
// block of 26 by one letter, so neighbouring blocks differ and a slice taken at a slightly wrong
// offset does not match. Index 0 gives 'a', index 1 gives 'h', and index 26 gives (182 + 1) % 26 =
// 1, which is 'b'.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    write_file(dir_ / "file.bin", pattern(1000));
    // This is 307200 bytes, the total that the Content-Range check of the streaming test expects.
    write_file(dir_ / "big.bin", pattern(300 * 1024));
  }
  // The body of a destructor runs before the members are destroyed, so work still on the pool ends
  // while dir_ exists.
  ~HttpClientTest() override { pool_.join(); }

  // A client that ignores the environment's proxies unless told otherwise.
  std::shared_ptr<HttpClient> client(ClientOptions options = {}, bool keep_proxy = false) {
    // Replaces any proxy the caller has set, so a test about proxies must pass keep_proxy as true.
    if (!keep_proxy) options.proxy = ProxySetting::direct();
    auto made = make_http_client(options, pool_);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
    return made.ok() ? made.value() : nullptr;
  }

  static Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
  }

  TempDir dir_;
  asio::thread_pool pool_{4};
};

// ---- failures as the update job sees them ----

TEST_F(HttpClientTest, RealTransportFailuresCarryTheirMarkerAndLibcurlsText) {
  TestCertificates certs = make_test_certificates();
  HttpTestServer plain(dir_.path());
  HttpTestServer tls(dir_.path(), certs);
  RawTcpServer resetting(RawTcpServer::Behaviour::ResetAfterRequest);
  RawTcpServer closing(RawTcpServer::Behaviour::CloseAfterRequest);
  RawTcpServer silent(RawTcpServer::Behaviour::Silent);
  plain.set_fault("/stall.bin", PathFault{.stall_after = 100, .body = pattern(1000)});
  plain.set_fault("/late.bin", PathFault{.delay = milliseconds(3000)});
  plain.set_fault("/cut.bin", PathFault{.cut_after = 100, .body = pattern(1000)});
  plain.set_fault("/reset.bin", PathFault{.reset_after = 100, .body = pattern(100'000)});

  // The 400 ms limits are far below the 3000 ms delay of /late.bin, so the client's timer ends
  // that request before the server answers. read_timeout covers a gap without data, total_timeout
  // the whole transfer.
  ClientOptions timeouts;
  timeouts.read_timeout = milliseconds(400);
  ClientOptions total;
  total.total_timeout = milliseconds(400);

  // The marker is compared with lowered text and so must be lower-case itself. The servers above
  // have to be running before this table is built, because its rows take their addresses and
  // ports.
  struct Case {
    const char* name;
    std::string url;
    ClientOptions options;
    ErrorKind kind;
    const char* marker;
    bool response_started = false;  // the failure broke off a body whose head had arrived
  } cases[] = {
      {"refused",
       "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/x",
       {},
       ErrorKind::ConnectionRefused,
       "connection refused"},
      {"unresolvable", "http://nonexistent.invalid/x", {}, ErrorKind::Dns, "dns error"},
      {"unknown CA", tls.url("/file.bin"), {}, ErrorKind::Certificate, "certificate"},
      {"TLS to a plain server",
       "https://127.0.0.1:" + std::to_string(plain.port()) + "/file.bin",
       {},
       ErrorKind::Tls,
       "tls handshake"},
      {"stall mid-body", plain.url("/stall.bin"), timeouts, ErrorKind::Timeout, "timed out", true},
      {"no answer in time", plain.url("/late.bin"), timeouts, ErrorKind::Timeout, "timed out"},
      {"silent server, total limit", silent.base_url() + "/x", total, ErrorKind::Timeout, "timed out"},
      {"cut-off body", plain.url("/cut.bin"), {}, ErrorKind::UnexpectedEof, "unexpected eof", true},
      {"reset mid-body", plain.url("/reset.bin"), {}, ErrorKind::ConnectionReset, "connection reset", true},
      {"reset before the answer", resetting.base_url() + "/x", {}, ErrorKind::ConnectionReset, "connection reset"},
      {"closed without reply", closing.base_url() + "/x", {}, ErrorKind::UnexpectedEof, "unexpected eof"},
  };
  for (const auto& c : cases) {
    auto started = Clock::now();
    // Each row gets a new client, so its options apply and no kept-alive connection carries over
    // from the row before.
    auto result = client(c.options)->fetch_blocking(get(c.url));
    ASSERT_FALSE(result.ok()) << c.name;
    const HttpError& e = result.error();
    std::string text = e.text();
    EXPECT_EQ(e.kind, c.kind) << c.name << ": " << text;
    EXPECT_NE(ascii_lower(text).find(c.marker), std::string::npos) << c.name << ": " << text;
    EXPECT_TRUE(has_server_marker(text)) << c.name << ": " << text;
    EXPECT_EQ(e.response_started, c.response_started) << c.name;
    EXPECT_NE(text.find(c.url), std::string::npos) << c.name << ": " << text;
    // Only errors with a non-zero libcurl code must carry causes; the first of them has to appear
    // in the text right after the arrow.
    if (e.curl_code != 0) {
      ASSERT_FALSE(e.causes.empty()) << c.name;
      EXPECT_NE(text.find(" → " + e.causes.front()), std::string::npos) << c.name << ": " << text;
    }
    // Catches a failure that has the right kind but is reported only after a long hang, also in
    // the rows that set no timeout.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10)) << c.name;
  }
}

// The connection works and bytes do arrive, so this must not be reported as a refused, reset or
// closed connection.
TEST_F(HttpClientTest, NonHttpReplyIsAProtocolError) {
  RawTcpServer garbage(RawTcpServer::Behaviour::GarbageReply);
  auto result = client()->fetch_blocking(get(garbage.base_url() + "/x"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::Protocol) << result.error().text();
}

TEST_F(HttpClientTest, TrustsTheExtraTestCaOnlyWhenGiven) {
  TestCertificates certs = make_test_certificates();
  HttpTestServer tls(dir_.path(), certs);
  ClientOptions trusting;
  trusting.extra_ca_pem = certs.ca_pem;
  auto ok = client(trusting)->fetch_blocking(get(tls.url("/file.bin")));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->body, pattern(1000));

  // Another CA's certificate is not enough.
  ClientOptions other;
  // A second call makes a separate CA, so the running server's certificate does not chain to the
  // one this client is given.
  other.extra_ca_pem = make_test_certificates().ca_pem;
  auto refused = client(other)->fetch_blocking(get(tls.url("/file.bin")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Certificate);
}

TEST_F(HttpClientTest, AddressPinsReachAServerByNameWhileTlsChecksTheName) {
  // The certificate is issued for the host name; the request by IP address further down relies on
  // the address not being in it.
  TestCertificates certs = make_test_certificates({"updates.pinned.test"}, {});
  HttpTestServer tls(dir_.path(), certs);
  std::string url = "https://updates.pinned.test:" + std::to_string(tls.port()) + "/file.bin";

  ClientOptions pinned;
  pinned.extra_ca_pem = certs.ca_pem;
  // A pin ties a host name and port to addresses, so the name needs no lookup. The port must be
  // the one the server really got, while TLS still checks the certificate against the host name in
  // the URL.
  pinned.address_pins = {AddressPin{"updates.pinned.test", static_cast<uint16_t>(tls.port()), {"127.0.0.1"}}};
  auto ok = client(pinned)->fetch_blocking(get(url));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->body, pattern(1000));

  // The same address by its IP: the certificate does not name it.
  auto by_ip = client(pinned)->fetch_blocking(get(tls.url("/file.bin")));
  ASSERT_FALSE(by_ip.ok());
  EXPECT_EQ(by_ip.error().kind, ErrorKind::Certificate) << by_ip.error().text();

  // The .test domain is reserved for testing and has no public entries, so without the pin the
  // request already fails at the lookup.
  ClientOptions unpinned;
  unpinned.extra_ca_pem = certs.ca_pem;
  auto unresolved = client(unpinned)->fetch_blocking(get(url));
  ASSERT_FALSE(unresolved.ok());
  EXPECT_EQ(unresolved.error().kind, ErrorKind::Dns);

  ClientOptions bad;
  // Pins are checked when the client is made, so a malformed address fails there and not at the
  // first request. The factory is called directly because the fixture's helper expects success.
  bad.address_pins = {AddressPin{"h", 443, {"not-an-address"}}};
  EXPECT_FALSE(make_http_client(bad, pool_).ok());
}

// ---- requests and answers ----

TEST_F(HttpClientTest, WholeBodyWithItsHeadersAndHead) {
  HttpTestServer server(dir_.path());
  auto c = client();
  auto got = c->fetch_blocking(get(server.url("/file.bin")));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->success());
  EXPECT_EQ(got->body, pattern(1000));
  EXPECT_EQ(got->content_length, 1000U);
  EXPECT_EQ(got->content_type(), "application/octet-stream");
  EXPECT_EQ(got->url, server.url("/file.bin"));
  EXPECT_EQ(got->status_text(), "200 OK");
  EXPECT_EQ(got->http_version, "1.1");
  EXPECT_EQ(got->redirects, 0U);

  // A HEAD answer announces the 1000 bytes without sending them, so content_length has to come
  // from the header and not from counting the body.
  Request head = get(server.url("/file.bin"));
  head.method = Method::Head;
  auto h = c->fetch_blocking(head);
  ASSERT_TRUE(h.ok()) << h.error().text();
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->content_length, 1000U);
  EXPECT_TRUE(h->body.empty());
  ASSERT_EQ(server.requests().size(), 2U);
  EXPECT_EQ(server.requests()[1].method, "HEAD");
}

// A status such as 404 or 503 is a completed exchange: the result is ok and the status tells the
// outcome. fetch_blocking leaves the error body empty unless the request sets read_error_body.
TEST_F(HttpClientTest, ErrorStatusesAreAnswersNotFailures) {
  HttpTestServer server(dir_.path());
  server.set_fault("/gone", PathFault{.status = 503});
  auto c = client();
  auto missing = c->fetch_blocking(get(server.url("/missing.bin")));
  ASSERT_TRUE(missing.ok()) << missing.error().text();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->status_text(), "404 Not Found");
  EXPECT_TRUE(missing->body.empty());

  Request with_body = get(server.url("/gone"));
  with_body.read_error_body = true;
  auto gone = c->fetch_blocking(with_body);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->status, 503);
  EXPECT_EQ(gone->body, "error 503");
}

// An answer whose body is dropped is decided by its head: when that body then breaks off or stalls,
// the answer is still its status. A caller that reads the body, whole or streamed, still sees the
// body fail.
TEST_F(HttpClientTest, ADroppedErrorBodyThatBreaksOffOrStallsLeavesTheStatus) {
  HttpTestServer server(dir_.path());
  server.set_fault("/cut", PathFault{.status = 404, .cut_after = 10, .body = pattern(1000)});
  server.set_fault("/stall", PathFault{.status = 404, .stall_after = 10, .body = pattern(1000)});
  ClientOptions options;
  // A stalled body sends nothing more after its 10 bytes, so this limit is what ends the /stall
  // rows that read it.
  options.read_timeout = milliseconds(1000);
  auto c = client(options);
  // Drops leaves read_error_body off, ReadsWhole sets it, and Streams takes the pieces through
  // handlers with the flag off.
  enum class Reader { Drops, ReadsWhole, Streams };
  const struct Case {
    const char* path;
    Reader reader;
    bool ok;
  } cases[] = {
      {"/cut", Reader::Drops, true},       {"/stall", Reader::Drops, true},
      {"/cut", Reader::ReadsWhole, false}, {"/stall", Reader::ReadsWhole, false},
      {"/cut", Reader::Streams, false},
  };
  for (const auto& cs : cases) {
    // The trace shows the enumerator as a number: 0 drops the body, 1 reads it whole, 2 streams
    // it.
    SCOPED_TRACE(std::string(cs.path) + " reader " + std::to_string(static_cast<int>(cs.reader)));
    Request r = get(server.url(cs.path));
    r.read_error_body = cs.reader == Reader::ReadsWhole;
    long status = 0;
    std::optional<HttpError> failure;
    if (cs.reader == Reader::Streams) {
      // Both handlers accept everything, so only the broken body can end this transfer early.
      StreamHandlers all([](const ResponseHead&) { return true; }, [](std::string_view) { return true; });
      auto streamed = c->stream_blocking(r, all);
      if (streamed.ok()) {
        status = streamed->status;
      } else {
        failure = streamed.error();
      }
    } else {
      auto whole = c->fetch_blocking(r);
      if (whole.ok()) {
        status = whole->status;
        EXPECT_TRUE(whole->body.empty());
      } else {
        failure = whole.error();
      }
    }
    // failure stays empty exactly when a status was obtained, so its absence is compared with the
    // row's expected success.
    ASSERT_EQ(!failure, cs.ok) << (failure ? failure->text() : "");
    if (cs.ok) {
      EXPECT_EQ(status, 404);
    } else {
      // The head with the 404 had arrived before the body broke, and the error must say so.
      EXPECT_TRUE(failure->response_started) << failure->text();
    }
  }
}

TEST_F(HttpClientTest, RangeRequestsGetPartialContentOr416) {
  HttpTestServer server(dir_.path());
  auto c = client();
  Request tail = get(server.url("/file.bin"));
  // An open range from offset 400 of a 1000-byte file covers indexes 400 to 999, which is 600
  // bytes.
  tail.range = "bytes=400-";
  auto got = c->fetch_blocking(tail);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->status, 206);
  EXPECT_EQ(got->content_range(), "bytes 400-999/1000");
  EXPECT_EQ(got->content_length, 600U);
  EXPECT_EQ(got->body, pattern(1000).substr(400));
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests()[0].header("Range"), "bytes=400-");

  Request past = get(server.url("/file.bin"));
  // Offset 1000 is one past the last index, 999, so no byte can be served and the 416 answer
  // reports just the total size.
  past.range = "bytes=1000-";
  auto unsatisfiable = c->fetch_blocking(past);
  ASSERT_TRUE(unsatisfiable.ok());
  EXPECT_EQ(unsatisfiable->status, 416);
  EXPECT_EQ(unsatisfiable->content_range(), "bytes */1000");

  // The same client has just sent ranged requests; this one checks that a range does not stick to
  // a later request that sets none.
  Request plain = get(server.url("/file.bin"));
  ASSERT_TRUE(c->fetch_blocking(plain).ok());
  EXPECT_EQ(server.requests().back().header("Range"), "");

  // A server that ignores the range answers 200 with the whole body (here: other bytes).
  server.set_fault("/file.bin", PathFault{.body = "replaced", .ignore_range = true});
  // A caller resuming a download can tell this case by the status 200 and the empty
  // content_range(); adding this body at offset 400 would corrupt the file.
  auto whole = c->fetch_blocking(tail);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "replaced");
  EXPECT_EQ(whole->content_range(), "");
}

TEST_F(HttpClientTest, ReadTimeOutCountsOnlyTimeWithoutData) {
  HttpTestServer server(dir_.path());
  // The server sends 100 bytes, pauses for 300 ms and then sends the rest. The same answer
  // therefore passes under a limit of 1500 ms and times out under one of 100 ms.
  server.set_fault("/pause.bin", PathFault{.stall_after = 100, .stall_for = milliseconds(300), .body = pattern(1000)});
  ClientOptions patient;
  patient.read_timeout = milliseconds(1500);
  auto got = client(patient)->fetch_blocking(get(server.url("/pause.bin")));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->body, pattern(1000));

  ClientOptions impatient;
  impatient.read_timeout = milliseconds(100);
  auto cut = client(impatient)->fetch_blocking(get(server.url("/pause.bin")));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, ErrorKind::Timeout);
}

TEST_F(HttpClientTest, ExtraHeadersAreSentAndUnsafeOnesRefused) {
  HttpTestServer server(dir_.path());
  auto c = client();
  Request r = get(server.url("/file.bin"));
  r.headers = {{"Accept", "application/dns-json"}, {"X-Probe", "1"}};
  ASSERT_TRUE(c->fetch_blocking(r).ok());
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests()[0].header("Accept"), "application/dns-json");
  EXPECT_EQ(server.requests()[0].header("X-Probe"), "1");
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "");  // none unless configured

  // A line break inside a value would start a second header on the wire, and a name that is empty
  // or holds a space is not a valid header name. These are refused as invalid requests.
  for (Header bad : {Header{"X-A", "1\r\nX-Injected: 1"}, Header{"Bad Name", "1"}, Header{"", "1"}}) {
    Request refused = get(server.url("/file.bin"));
    refused.headers = {bad};
    auto result = c->fetch_blocking(refused);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ErrorKind::InvalidRequest);
  }
  Request bad_range = get(server.url("/file.bin"));
  // The range ends up in a header as well, so a line break in it is refused too.
  bad_range.range = "bytes=0-\n";
  EXPECT_FALSE(c->fetch_blocking(bad_range).ok());
  // Still only the first request: the three with bad headers and the one with the bad range never
  // reached the server.
  EXPECT_EQ(server.requests().size(), 1U);

  ClientOptions ua;
  ua.user_agent = "KorvexLauncher-test";
  ASSERT_TRUE(client(ua)->fetch_blocking(get(server.url("/file.bin"))).ok());
  EXPECT_EQ(server.requests().back().header("User-Agent"), "KorvexLauncher-test");
}

TEST_F(HttpClientTest, BodyCapRefusesLargerBodies) {
  HttpTestServer server(dir_.path());
  server.set_fault("/endless", PathFault{.endless = true});
  auto c = client();
  // The cap is inclusive. A body may be refused either by its announced length or by the bytes
  // counted while it arrives, and both must end in the same error kind.
  struct Case {
    std::string path;
    uint64_t cap;
    bool ok;
  } cases[] = {
      {"/file.bin", 1000, true},       // exactly the cap
      {"/file.bin", 999, false},       // announced length above the cap
      {"/big.bin", 64 * 1024, false},  // a signature-sized cap
      {"/endless", 64 * 1024, false},  // no length: stopped as the bytes pass the cap
  };
  for (const auto& cs : cases) {
    Request r = get(server.url(cs.path));
    r.max_body_bytes = cs.cap;
    auto result = c->fetch_blocking(r);
    ASSERT_EQ(result.ok(), cs.ok) << cs.path << " " << cs.cap;
    if (!cs.ok) {
      EXPECT_EQ(result.error().kind, ErrorKind::TooLarge) << result.error().text();
      // The message has to name the limit in plain bytes, for instance 65536 for the cap of 64 *
      // 1024.
      EXPECT_NE(result.error().message.find(std::to_string(cs.cap)), std::string::npos);
    }
  }
}

TEST_F(HttpClientTest, StreamingDeliversHeadThenPiecesAndStopsWhenAsked) {
  HttpTestServer server(dir_.path());
  auto c = client();
  Request r = get(server.url("/big.bin"));
  r.range = "bytes=1000-";
  std::optional<ResponseHead> head;
  std::string received;
  std::vector<TransferProgress> progress;
  // The callbacks hold references to locals of this test, which is valid because stream_blocking
  // returns only when the transfer is over.
  r.on_progress = [&progress](const TransferProgress& p) { progress.push_back(p); };
  StreamHandlers handlers;
  handlers.on_headers = [&head](const ResponseHead& h) {
    head = h;
    return true;
  };
  handlers.on_data = [&received](std::string_view piece) {
    received.append(piece);
    return true;
  };
  auto result = c->stream_blocking(r, handlers);
  ASSERT_TRUE(result.ok()) << result.error().text();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 206);
  // The length is that of the part sent, 307200 - 1000 = 306200 bytes, while the range header
  // still states the full size.
  EXPECT_EQ(head->content_length, 300U * 1024 - 1000);
  EXPECT_EQ(head->content_range(), "bytes 1000-307199/307200");
  EXPECT_EQ(received, pattern(300 * 1024).substr(1000));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().received, received.size());
  // The expected size in a progress report also counts just the requested part, so at the end it
  // equals the bytes received.
  EXPECT_EQ(progress.back().expected, received.size());

  // A refusal at the head reads no body.
  StreamHandlers refuse_head;
  // Shared by this transfer and the next: it must still be 0 after the refused head, so that the 1
  // at the end counts a single piece of the second transfer.
  size_t pieces = 0;
  refuse_head.on_headers = [](const ResponseHead&) { return false; };
  // Counts the call and accepts the piece, since the incremented count is above zero; only the
  // head handler can stop this transfer.
  refuse_head.on_data = [&pieces](std::string_view) { return ++pieces > 0; };
  auto stopped = c->stream_blocking(get(server.url("/big.bin")), refuse_head);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind, ErrorKind::Aborted);
  EXPECT_EQ(pieces, 0U);

  // A refusal of a piece ends the transfer there.
  StreamHandlers refuse_data;
  refuse_data.on_data = [&pieces](std::string_view) {
    ++pieces;
    return false;
  };
  auto cut = c->stream_blocking(get(server.url("/big.bin")), refuse_data);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, ErrorKind::Aborted);
  EXPECT_EQ(pieces, 1U);
}

// The receiver's work while the server answers runs once, before any of the answer is taken, and
// however long it takes, the whole body still arrives.
TEST_F(HttpClientTest, WaitingHookRunsOnceBeforeTheAnswerIsRead) {
  HttpTestServer server(dir_.path());
  PathFault slow;
  // The server holds its answer for 30 ms and the hook below sleeps for 60 ms, so the answer has
  // normally begun to arrive while the hook is still running. None of it may be lost or reported
  // early.
  slow.delay = std::chrono::milliseconds(30);
  server.set_fault("/big.bin", slow);
  auto c = client();
  for (int round = 0; round < 2; ++round) {  // a new connection, then a kept-alive one
    SCOPED_TRACE(round);
    std::vector<std::string> seen;
    StreamHandlers handlers;
    handlers.on_headers = [&seen](const ResponseHead&) {
      seen.emplace_back("head");
      return true;
    };
    std::string received;
    handlers.on_data = [&received](std::string_view piece) {
      received.append(piece);
      return true;
    };
    handlers.on_waiting = [&seen] {
      seen.emplace_back("waiting");
      std::this_thread::sleep_for(std::chrono::milliseconds(60));  // longer than the server takes
    };
    auto result = c->stream_blocking(get(server.url("/big.bin")), handlers);
    ASSERT_TRUE(result.ok()) << result.error().text();
    // One comparison checks both count and order: a second "waiting", or one that came after
    // "head", would make the lists differ.
    EXPECT_EQ(seen, (std::vector<std::string>{"waiting", "head"}));
    EXPECT_EQ(received, pattern(300 * 1024));
  }
}

// ---- redirects ----

TEST_F(HttpClientTest, RedirectsAreFollowedWithinLimits) {
  TestCertificates certs = make_test_certificates();
  HttpTestServer plain(dir_.path());
  HttpTestServer tls(dir_.path(), certs);
  // The first hop uses a relative target and the second an absolute one with status 301, so one
  // chain covers both forms and two redirect statuses can be followed in a row.
  plain.set_fault("/r1", PathFault{.redirect = "/r2"});
  plain.set_fault("/r2", PathFault{.redirect = plain.url("/file.bin"), .redirect_status = 301});
  plain.set_fault("/loop", PathFault{.redirect = "/loop"});
  plain.set_fault("/to-ftp", PathFault{.redirect = "ftp://127.0.0.1/file.bin"});
  plain.set_fault("/to-file", PathFault{.redirect = "file:///etc/hostname"});
  plain.set_fault("/to-https", PathFault{.redirect = tls.url("/file.bin")});
  tls.set_fault("/down", PathFault{.redirect = plain.url("/file.bin")});

  ClientOptions options;
  options.extra_ca_pem = certs.ca_pem;
  auto c = client(options);

  // /r1 leads to /r2 and that to /file.bin: two redirects, and the reported url is the last
  // address, not the one asked for.
  auto chain = c->fetch_blocking(get(plain.url("/r1")));
  ASSERT_TRUE(chain.ok()) << chain.error().text();
  EXPECT_EQ(chain->body, pattern(1000));
  EXPECT_EQ(chain->redirects, 2U);
  EXPECT_EQ(chain->url, plain.url("/file.bin"));

  // Moving from http up to https is allowed; the opposite direction is refused further down.
  auto up = c->fetch_blocking(get(plain.url("/to-https")));
  ASSERT_TRUE(up.ok()) << up.error().text();
  EXPECT_EQ(up->url, tls.url("/file.bin"));

  plain.clear_requests();
  auto loop = c->fetch_blocking(get(plain.url("/loop")));
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().kind, ErrorKind::Redirect);
  EXPECT_NE(loop.error().text().find("too many redirects"), std::string::npos);
  EXPECT_EQ(plain.requests_for("/loop").size(), 11U);  // the request and ten redirects

  // Forgets the earlier requests, so that the empty list below shows the plain server was never
  // contacted after the refused step down to http.
  plain.clear_requests();
  auto down = c->fetch_blocking(get(tls.url("/down")));
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().kind, ErrorKind::Redirect);
  EXPECT_NE(down.error().text().find("https to http"), std::string::npos);
  EXPECT_TRUE(plain.requests().empty());

  // Only the target's scheme is wrong here. The request itself was valid, so the error is a
  // redirect error.
  for (const char* path : {"/to-ftp", "/to-file"}) {
    auto other = c->fetch_blocking(get(plain.url(path)));
    ASSERT_FALSE(other.ok()) << path;
    EXPECT_EQ(other.error().kind, ErrorKind::Redirect) << path;
  }

  // Given as the request's own address, the same schemes are the caller's mistake and count as an
  // invalid request. The text must hold none of the network markers, or it would read like a
  // server failure.
  for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/hostname", "not a url"}) {
    auto refused = c->fetch_blocking(get(url));
    ASSERT_FALSE(refused.ok()) << url;
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidRequest) << url;
    EXPECT_FALSE(has_server_marker(refused.error().text())) << refused.error().text();
  }
}

// A redirect's body is dropped whatever the reader keeps: where it breaks off, stalls or the
// connection is reset after the head, the Location (absolute or relative) is still followed, at once.
TEST_F(HttpClientTest, ARedirectWhoseBodyBreaksOffStallsOrIsResetIsFollowed) {
  HttpTestServer server(dir_.path());
  // A relative Location is resolved against the address that was requested, so both forms end at
  // the same file.
  const std::vector<std::pair<std::string, std::string>> to_file{{"Location", server.url("/file.bin")}};
  const std::vector<std::pair<std::string, std::string>> relative{{"Location", "/file.bin"}};
  server.set_fault("/cut", PathFault{.status = 302, .cut_after = 10, .body = pattern(1000), .headers = relative});
  server.set_fault("/stall", PathFault{.status = 302, .stall_after = 10, .body = pattern(1000), .headers = to_file});
  server.set_fault("/reset",
                   PathFault{.status = 302, .reset_after = 10, .body = pattern(100'000), .headers = to_file});
  ClientOptions options;
  options.read_timeout = milliseconds(1000);
  auto c = client(options);
  enum class Reader { Drops, ReadsWhole, Streams };
  for (const char* path : {"/cut", "/stall", "/reset"}) {
    for (Reader reader : {Reader::Drops, Reader::ReadsWhole, Reader::Streams}) {
      SCOPED_TRACE(std::string(path) + " reader " + std::to_string(static_cast<int>(reader)));
      // Cleared for each combination, so the count at the end shows that the redirecting address
      // was asked exactly once and not retried.
      server.clear_requests();
      Request r = get(server.url(path));
      r.read_error_body = reader == Reader::ReadsWhole;
      ResponseHead head;
      std::string body;
      if (reader == Reader::Streams) {
        // Only bytes of the final answer may reach the handler; a single piece of the redirect's
        // own body would make the comparison below fail.
        StreamHandlers keep([](const ResponseHead&) { return true; }, [&body](std::string_view piece) {
          body.append(piece);
          return true;
        });
        auto streamed = c->stream_blocking(r, keep);
        ASSERT_TRUE(streamed.ok()) << streamed.error().text();
        head = streamed.value();
      } else {
        auto whole = c->fetch_blocking(r);
        ASSERT_TRUE(whole.ok()) << whole.error().text();
        // Keeps only the head part of the full response, so that both ways of reading share the
        // checks below.
        head = whole.value();
        body = whole.value().body;
      }
      EXPECT_EQ(head.status, 200);
      EXPECT_EQ(body, pattern(1000));
      EXPECT_EQ(head.redirects, 1U);
      EXPECT_EQ(server.requests_for(path).size(), 1U);
    }
  }
}

// ---- cancellation ----

TEST_F(HttpClientTest, CancelFlagEndsARunningTransferQuickly) {
  HttpTestServer server(dir_.path());
  server.set_fault("/endless", PathFault{.endless = true});
  server.set_fault("/stall.bin", PathFault{.stall_after = 10, .body = pattern(1000)});
  auto c = client();
  // One path keeps sending data and the other goes silent after 10 bytes, so the flag has to be
  // noticed both while data flows and while nothing arrives.
  for (const char* path : {"/endless", "/stall.bin"}) {
    std::atomic<bool> cancel{false};
    Request r = get(server.url(path));
    r.cancel = &cancel;
    std::thread canceller([&cancel] {
      std::this_thread::sleep_for(milliseconds(300));
      cancel = true;
    });
    auto started = Clock::now();
    StreamHandlers sink;
    sink.on_data = [](std::string_view) { return true; };
    auto result = c->stream_blocking(r, sink);
    auto took = Clock::now() - started;
    // Joined before any ASSERT, because a failed one returns from the test and destroying a thread
    // that is still joinable terminates the program.
    canceller.join();
    ASSERT_FALSE(result.ok()) << path;
    EXPECT_EQ(result.error().kind, ErrorKind::Cancelled) << path;
    // The whole text is compared: unlike the transport failures above, a cancellation carries no
    // address and no cause.
    EXPECT_EQ(result.error().text(), "Операция отменена");
    // The three seconds include the 300 ms before the flag is set.
    EXPECT_LT(took, std::chrono::seconds(3)) << path;
  }

  // Already set: nothing is sent.
  server.clear_requests();
  std::atomic<bool> set{true};
  Request r = get(server.url("/file.bin"));
  r.cancel = &set;
  auto result = c->fetch_blocking(r);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().cancelled());
  EXPECT_TRUE(server.requests().empty());

  // A predicate works the same way.
  Request p = get(server.url("/endless"));
  auto until = Clock::now() + milliseconds(200);
  // The deadline is captured by value. The predicate is false at the start and turns true about
  // 200 ms later, so it has to be asked again during the transfer and not just before it.
  p.cancelled = [until] { return Clock::now() > until; };
  auto by_predicate = c->fetch_blocking(p);
  ASSERT_FALSE(by_predicate.ok());
  EXPECT_TRUE(by_predicate.error().cancelled());
}

// ---- awaited use ----

TEST_F(HttpClientTest, AwaitedRequestsResumeOnTheCallersExecutorAndObeyItsCancellation) {
  HttpTestServer server(dir_.path());
  server.set_fault("/endless", PathFault{.endless = true});
  auto c = client();
  asio::io_context io;
  // Keeps run() from returning while no work is queued; without it the thread could end before the
  // first coroutine is spawned.
  auto guard = asio::make_work_guard(io);
  std::thread io_thread([&io] { io.run(); });

  std::promise<std::pair<bool, bool>> first;
  asio::co_spawn(
      io,
      [c, url = server.url("/file.bin"), io_id = io_thread.get_id()]() -> asio::awaitable<std::pair<bool, bool>> {
        auto result = co_await c->fetch(get(url));
        // One thread runs this io_context, so an equal thread id after the await shows that the
        // coroutine resumed on its own executor and not on the client's pool.
        co_return std::make_pair(result.ok() && result->body == pattern(1000), std::this_thread::get_id() == io_id);
      },
      [&first](std::exception_ptr, std::pair<bool, bool> v) { first.set_value(v); });
  auto [body_ok, on_io_thread] = first.get_future().get();
  EXPECT_TRUE(body_ok);
  EXPECT_TRUE(on_io_thread);

  asio::cancellation_signal signal;
  std::promise<ErrorKind> second;
  // The slot bound to the completion handler below is how the signal reaches the spawned
  // coroutine, and through it the stream being awaited.
  asio::co_spawn(
      io,
      [c, url = server.url("/endless")]() -> asio::awaitable<ErrorKind> {
        StreamHandlers sink;
        sink.on_data = [](std::string_view) { return true; };
        auto result = co_await c->stream(get(url), sink);
        // Success maps to Other, so a stream that ended normally cannot pass for a cancelled one.
        co_return result.ok() ? ErrorKind::Other : result.error().kind;
      },
      asio::bind_cancellation_slot(signal.slot(), [&second](std::exception_ptr, ErrorKind k) { second.set_value(k); }));
  std::this_thread::sleep_for(milliseconds(300));
  // Cancellation signals are not thread-safe, so the signal is emitted on the thread that runs the
  // coroutine and not from the test's thread.
  asio::post(io, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  auto fut = second.get_future();
  // The bounded wait turns an ignored cancellation into a failed check; a plain get() would block
  // for as long as the endless answer lasts.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(fut.get(), ErrorKind::Cancelled);

  // Without the guard run() returns once its work is done; keeping it would make the join wait
  // forever.
  guard.reset();
  io_thread.join();
}

// ---- connections ----

TEST_F(HttpClientTest, KeepsTheConnectionAliveBetweenRequests) {
  HttpTestServer server(dir_.path());
  auto c = client();
  auto a = c->fetch_blocking(get(server.url("/file.bin")));
  auto b = c->fetch_blocking(get(server.url("/big.bin")));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->new_connections, 1U);
  EXPECT_EQ(b->new_connections, 0U);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2U);
  // The same client port on both requests confirms from the server's side that one connection
  // carried them.
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
  EXPECT_EQ(c->idle_handles(), 1U);

  // A 404 with a small body keeps the connection too.
  auto missing = c->fetch_blocking(get(server.url("/missing")));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->new_connections, 0U);

  // Two transfers at once (each waits at its head for the other) use two connections, and both
  // stay for reuse.
  std::mutex m;
  std::condition_variable cv;
  int at_head = 0;
  StreamHandlers meet;
  meet.on_headers = [&](const ResponseHead&) {
    std::unique_lock lock(m);
    ++at_head;
    cv.notify_all();
    // The lock is released while waiting, so the other transfer can enter and raise the count. If
    // it does not come within ten seconds the predicate is false, and the handler ends the
    // transfer instead of leaving the test stuck.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return at_head >= 2; });
  };
  meet.on_data = [](std::string_view) { return true; };
  auto both = [&] { return c->stream_blocking(get(server.url("/big.bin")), meet).ok(); };
  // The async policy forces a thread for each transfer. A deferred one would start only inside
  // get(), and the first would wait for a partner that had not begun.
  auto f1 = std::async(std::launch::async, both);
  auto f2 = std::async(std::launch::async, both);
  EXPECT_TRUE(f1.get() && f2.get());
  // One of the pair can take the connection left idle earlier while the other opens a new one, so
  // two remain and not three.
  EXPECT_EQ(c->idle_handles(), 2U);

  ClientOptions single;
  // With a limit of zero nothing is kept for reuse, so no handle is left idle after the request.
  single.max_idle_per_host = 0;
  auto once = client(single);
  ASSERT_TRUE(once->fetch_blocking(get(server.url("/file.bin"))).ok());
  EXPECT_EQ(once->idle_handles(), 0U);
}

TEST_F(HttpClientTest, SpeaksHttp2WhereTheServerOffersItAndReusesTheConnection) {
  TestCertificates certs = make_test_certificates();
  Http2TestServer server(dir_.path(), certs);
  ClientOptions options;
  options.extra_ca_pem = certs.ca_pem;
  auto c = client(options);
  auto a = c->fetch_blocking(get(server.url("/big.bin")));
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->http_version, "2");
  EXPECT_EQ(a->body, pattern(300 * 1024));
  EXPECT_EQ(a->content_length, 300U * 1024);

  Request tail = get(server.url("/file.bin"));
  // Of the 1000 bytes this leaves the last ten, indexes 990 to 999.
  tail.range = "bytes=990-";
  auto b = c->fetch_blocking(tail);
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(b->status, 206);
  // HTTP/2 sends only the number of a status, without a reason phrase, so the words must be
  // supplied on the client's side.
  EXPECT_EQ(b->status_text(), "206 Partial Content");
  EXPECT_EQ(b->content_range(), "bytes 990-999/1000");
  EXPECT_EQ(b->body, pattern(1000).substr(990));
  EXPECT_EQ(b->new_connections, 0U);

  auto log = server.access_log(2);
  ASSERT_EQ(log.size(), 2U);
  EXPECT_EQ(log[0].protocol, "HTTP/2.0");
  // The server's log gives both requests the same connection, which backs up the client's own
  // count of zero new connections.
  EXPECT_EQ(log[0].connection, log[1].connection);
}

// ---- proxies ----

TEST_F(HttpClientTest, ProxySettingsDecideWhereRequestsGo) {
  // The "proxy" is a test server: a proxied request arrives with the absolute URL as its target.
  HttpTestServer proxy(dir_.path());
  HttpTestServer origin(dir_.path());
  // Names under .invalid never resolve, so a request for this address can arrive somewhere only if
  // a proxy takes it. Sent directly, it ends in a DNS error.
  const std::string target = "http://origin.invalid/file.bin";

  ClientOptions configured;
  configured.proxy = ProxySetting::with_url(proxy.base_url());
  auto via = client(configured, true)->fetch_blocking(get(target));
  // What counts is the request recorded by the proxy, not the answer it gave; the result only
  // explains a failure.
  ASSERT_EQ(proxy.requests().size(), 1U) << (via.ok() ? "" : via.error().text());
  EXPECT_EQ(proxy.requests()[0].target, target);

  // The environment's proxy, upper-case HTTP_PROXY included, with its bypass list.
  std::map<std::string, std::string> env{{"HTTP_PROXY", proxy.base_url()}, {"NO_PROXY", "127.0.0.1"}};
  ClientOptions from_env;
  from_env.proxy = ProxySetting::environment();
  // Variables are looked up through this function instead of the real process environment, so the
  // test does not depend on the machine. The map is captured by value, which lets the client keep
  // the function beyond this scope.
  from_env.environment = [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto env_client = client(from_env, true);
  (void)env_client->fetch_blocking(get(target));
  EXPECT_EQ(proxy.requests().size(), 2U);
  auto bypassed = env_client->fetch_blocking(get(origin.url("/file.bin")));
  ASSERT_TRUE(bypassed.ok()) << bypassed.error().text();
  EXPECT_EQ(origin.requests().size(), 1U);
  // The count stays at 2, one request from the configured client and one from the environment's,
  // which shows that the bypassed one did not pass through the proxy.
  EXPECT_EQ(proxy.requests().size(), 2U);

  // Direct ignores the environment.
  ClientOptions direct;
  direct.proxy = ProxySetting::direct();
  // The same lookup still offers a proxy, so the DNS error and the unchanged proxy count show that
  // the direct setting takes precedence.
  direct.environment = from_env.environment;
  auto not_proxied = client(direct, true)->fetch_blocking(get(target));
  ASSERT_FALSE(not_proxied.ok());
  EXPECT_EQ(not_proxied.error().kind, ErrorKind::Dns);
  EXPECT_EQ(proxy.requests().size(), 2U);
}

}  // namespace
}  // namespace launcher::http
