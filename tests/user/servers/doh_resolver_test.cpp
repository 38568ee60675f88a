/*
 * Checks name lookup through a DNS-over-HTTPS service, from the pure helpers that parse an answer
 * and build the query URL up to whole lookups against a loopback HTTPS server with canned replies.
 * The lookups go through a fixture that owns the runtime, the certificates and the server, and run
 * the resolver's coroutine to completion on the calling thread's behalf. Two outcomes are kept
 * apart: a JSON answer without usable records hands the name to the system resolver, while a reply
 * that is not JSON, or no reply in time, ends the lookup with a Dns error.
 */
#include "user/servers/doh_resolver.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_test_server.hpp"
#include "support/run_awaitable.hpp"
#include "user/runtime/runtime.hpp"

namespace launcher {
namespace {

using launcher::testing::closed_loopback_port;
using launcher::testing::HttpTestServer;
using launcher::testing::make_test_certificates;
using launcher::testing::PathFault;
using launcher::testing::TestCertificates;
using std::chrono::milliseconds;

// The parser yields IPv4 addresses, a lookup the general address type that can also hold "::1";
// the two overloads let both be compared as plain strings, order included.
std::vector<std::string> texts(const std::vector<asio::ip::address_v4>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

std::vector<std::string> texts(const std::vector<asio::ip::address>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

// Reports each variable as unset, so proxy settings of the machine running the tests cannot reach
// the query client.
platform::EnvLookup no_environment() {
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

TEST(DohAnswerTest, CollectsAddressRecordsInOrderAndPassesOverTheRest) {
  using List = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string body;
    List expected;
  } cases[] = {
      {"alias then two address records",
       R"({"Status":0,"Answer":[{"name":"m.test","type":5,"TTL":300,"data":"cdn.test."},
           {"name":"cdn.test","type":1,"TTL":60,"data":"192.0.2.10"},
           {"name":"cdn.test","type":1,"TTL":60,"data":"192.0.2.9"}]})",
       {"192.0.2.10", "192.0.2.9"}},
      {"the status and the TTL are not read",
       R"({"Status":2,"Answer":[{"type":1,"TTL":-5,"data":"10.0.0.1"}]})",
       {"10.0.0.1"}},
      {"IPv6 records only", R"({"Status":0,"Answer":[{"type":28,"data":"2001:db8::1"}]})", {}},
      {"no Answer key", R"({"Status":3,"Question":[{"name":"x.test","type":1}]})", {}},
      {"an empty Answer", R"({"Status":0,"Answer":[]})", {}},
      {"Answer not an array", R"({"Answer":{"type":1,"data":"10.0.0.1"}})", {}},
      {"the document is not an object", R"([{"type":1,"data":"10.0.0.1"}])", {}},
      {"malformed records are passed over",
       R"({"Answer":[
           {"type":1.0,"data":"10.0.0.1"},
           {"type":"1","data":"10.0.0.2"},
           {"type":1},
           {"type":1,"data":167772163},
           {"type":1,"data":"10.0.0.4.5"},
           {"type":1,"data":"256.0.0.1"},
           {"type":1,"data":"10.0.0"},
           {"type":1,"data":" 10.0.0.7"},
           {"type":1,"data":"010.000.000.008"},
           {"type":1,"data":"10.0.0.9\u0000junk"},
           {"type":1,"data":"::ffff:10.0.0.10"},
           "10.0.0.11",
           {"type":1,"data":"10.0.0.12"}]})",
       {"10.0.0.12"}},
      {"a repeated key keeps its last value",
       R"({"Answer":[],"Answer":[{"type":1,"data":"10.0.0.13"}]})",
       {"10.0.0.13"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_doh_answer(c.body);
    ASSERT_TRUE(parsed.ok()) << c.what << ": " << parsed.error();
    EXPECT_EQ(texts(*parsed), c.expected) << c.what;
  }
}

// Failure here is what separates "not an answer" from "an answer without addresses". Bytes before
// the object or text after it make the whole body invalid, even where the object itself would
// parse.
TEST(DohAnswerTest, RefusesABodyThatIsNotOneJsonDocument) {
  for (const char* body : {"<html><body>502 Bad Gateway</body></html>", "", "{\"Answer\":[]} trailing",
                           "\xEF\xBB\xBF{\"Answer\":[]}", "{\"Answer\":[}"}) {
    EXPECT_FALSE(parse_doh_answer(body).ok()) << body;
  }
}

// Letters, digits, dots and hyphens pass unchanged, while "&", "=", "#" and the space become %26,
// %3D, %23 and %20. The "&type=A" added after the name therefore stays the one type parameter.
TEST(DohQueryUrlTest, EncodesTheHostSoItCannotAddQueryParameters) {
  EXPECT_EQ(doh_query_url("https://192.0.2.1/dns-query", "mirror.example-1.test"),
            "https://192.0.2.1/dns-query?name=mirror.example-1.test&type=A");
  EXPECT_EQ(doh_query_url("https://192.0.2.1/resolve", "a&type=AAAA#x y"),
            "https://192.0.2.1/resolve?name=a%26type%3DAAAA%23x%20y&type=A");
}

// A resolver over HTTPS on loopback answering canned JSON.
class DohLookupTest : public ::testing::Test {
 protected:
  // service_ is built from certs_, so certs_ has to stay declared before it: members are
  // initialised in declaration order, whatever the order written here.
  DohLookupTest() : certs_(make_test_certificates({"localhost"}, {"127.0.0.1"})), service_({}, certs_) {}
  // Shut down here, in the destructor body, while the server and the certificates still exist;
  // members are destroyed after it.
  ~DohLookupTest() override { runtime_.shutdown(); }

  // The client trusts the test authority through ca_pem, without which the TLS handshake with the
  // loopback service would fail. The time-out belongs to the client, so a test that needs a short
  // one passes it here.
  DohResolver resolver(milliseconds timeout = kDohQueryTimeout, std::string path = "/dns-query") {
    auto client = make_doh_query_client(runtime_.blocking(), timeout, certs_.ca_pem, no_environment());
    EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error());
    return DohResolver(service_.url(path), client.value(), runtime_.blocking().get_executor());
  }

  // Returns after the coroutine has finished, so a temporary resolver passed by reference, as in
  // lookup(resolver(), ...), outlives the work done on it.
  http::HttpResult<DohAnswer> lookup(const DohResolver& r, std::string host) {
    return launcher::testing::run_awaitable(runtime_.io(), r.doh_resolve(std::move(host)));
  }

  // Sets the canned reply for one path; a test calls it again to change what the same resolver
  // hears next.
  void answer(PathFault fault, std::string path = "/dns-query") { service_.set_fault(path, std::move(fault)); }

  Runtime runtime_{2, 8};
  TestCertificates certs_;
  HttpTestServer service_;
};

TEST_F(DohLookupTest, AsksTheServiceInItsJsonFormAndReturnsTheAddressRecordsInOrder) {
  answer({.body = R"({"Status":0,"Answer":[{"type":5,"data":"edge.test."},{"type":1,"data":"192.0.2.7"},)"
                  R"({"type":1,"data":"192.0.2.8"}]})",
          .headers = {{"Content-Type", "application/dns-json"}}});
  auto result = lookup(resolver(), "mirror.test");
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_TRUE(result->from_service);
  // The type 5 record in front is passed over, and the two addresses keep the order in which the
  // service listed them.
  EXPECT_EQ(texts(result->addresses), (std::vector<std::string>{"192.0.2.7", "192.0.2.8"}));

  auto requests = service_.requests_for("/dns-query");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/dns-query?name=mirror.test&type=A");
  EXPECT_EQ(requests[0].header("Accept"), "application/dns-json");
}

// Checks the encoding on the wire as well as in the URL helper: a raw "#" would start a fragment,
// and the "&type=A" behind it would not be sent at all.
TEST_F(DohLookupTest, AHostNameWithQuerySyntaxStaysOneParameter) {
  answer({.body = R"({"Answer":[{"type":1,"data":"192.0.2.1"}]})"}, "/resolve");
  auto result = lookup(resolver(kDohQueryTimeout, "/resolve"), "evil.test&type=AAAA#");
  ASSERT_TRUE(result.ok()) << result.error().text();
  auto requests = service_.requests_for("/resolve");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/resolve?name=evil.test%26type%3DAAAA%23&type=A");
}

// What decides is the body, not the HTTP status: a 503 with a JSON object that has no Answer falls
// back just as a 200 with IPv6 records does. from_service tells the caller which side gave the
// addresses.
TEST_F(DohLookupTest, NoUsableRecordFallsBackToTheSystemResolver) {
  struct Case {
    const char* what;
    PathFault fault;
  } cases[] = {
      {"IPv6 records only", {.body = R"({"Status":0,"Answer":[{"type":28,"data":"2001:db8::1"}]})"}},
      {"an error status with a JSON body", {.status = 503, .body = R"({"Status":2})"}},
  };
  for (auto& c : cases) {
    answer(c.fault);
    auto r = resolver();
    // "localhost" is in the system's hosts file; the answer is whatever the system gives.
    auto system = lookup(r, "localhost");
    ASSERT_TRUE(system.ok()) << c.what << ": " << system.error().text();
    EXPECT_FALSE(system->from_service) << c.what;
    auto listed = texts(system->addresses);
    // Hosts files differ in whether "localhost" maps to IPv4, IPv6 or both, so either loopback
    // address is accepted.
    EXPECT_TRUE(std::find(listed.begin(), listed.end(), "127.0.0.1") != listed.end() ||
                std::find(listed.begin(), listed.end(), "::1") != listed.end())
        << c.what;

    // An address literal is its own answer.
    auto literal = lookup(r, "[::1]");
    ASSERT_TRUE(literal.ok()) << c.what << ": " << literal.error().text();
    // The brackets used around an IPv6 address in a URL are accepted on input and gone from the
    // result.
    EXPECT_EQ(texts(literal->addresses), (std::vector<std::string>{"::1"})) << c.what;

    // A name the system cannot resolve either fails the lookup.
    auto unknown = lookup(r, "nothing-here.invalid");
    // "invalid" is a reserved top-level domain, so no real name can make this lookup succeed.
    ASSERT_FALSE(unknown.ok()) << c.what;
    EXPECT_EQ(unknown.error().kind, http::ErrorKind::Dns) << c.what;
  }
}

TEST_F(DohLookupTest, AnAnswerThatIsNotJsonOrNoAnswerAtAllFailsWithoutAskingTheSystem) {
  auto r = resolver(milliseconds(500));
  answer({.status = 502, .body = "<html>Bad Gateway</html>"});
  auto html = lookup(r, "localhost");
  ASSERT_FALSE(html.ok());
  EXPECT_EQ(html.error().kind, http::ErrorKind::Dns);
  // "localhost" would resolve through the system, so an error here shows that the fallback was not
  // taken. The text has to name the cause, since the kind is Dns for the other failures too.
  EXPECT_NE(html.error().text().find("not JSON"), std::string::npos) << html.error().text();

  // A service slower than the query time-out: "localhost" would resolve, but the system is not asked.
  answer({.delay = milliseconds(3000), .body = R"({"Answer":[]})"});
  auto late = lookup(r, "localhost");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, http::ErrorKind::Dns);
  EXPECT_NE(late.error().text().find("timed out"), std::string::npos) << late.error().text();
}

// The name asked for is again one the system knows, so the failure shows that an unreachable
// service does not lead to the system resolver. The connection error is reported as kind Dns, with
// its cause kept in the text.
TEST_F(DohLookupTest, AServiceThatCannotBeReachedFailsTheLookup) {
  auto client = make_doh_query_client(runtime_.blocking(), kDohQueryTimeout, certs_.ca_pem, no_environment());
  ASSERT_TRUE(client.ok());
  DohResolver dead("https://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/dns-query", client.value(),
                   runtime_.blocking().get_executor());
  auto result = lookup(dead, "localhost");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, http::ErrorKind::Dns);
  EXPECT_NE(result.error().text().find("connection refused"), std::string::npos) << result.error().text();
}

}  // namespace
}  // namespace launcher
