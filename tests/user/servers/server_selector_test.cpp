/*
 * Checks how the launcher picks its update server: the candidate list, the limits for probe
 * requests, and the race of probes against loopback servers. Each candidate is probed in parallel,
 * once with plain resolution and once or twice through resolvers over HTTPS, and each probe tries
 * up to four requests until one succeeds. The first success decides the URL, the latency, the
 * address pins, one UI event and one log line; without a success the primary is used once the
 * deadline has passed. The fixture holds the configuration, options, event channel and log capture
 * that the tests change before they call choose() and read afterwards.
 */
#include "user/servers/server_selector.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/process_runner.hpp"
#include "support/run_awaitable.hpp"
#include "user/runtime/logging.hpp"
#include "user/runtime/runtime.hpp"
#include "user/i18n/translation.hpp"

namespace launcher {
namespace {

using launcher::testing::closed_loopback_port;
using launcher::testing::HttpTestServer;
using launcher::testing::LogCapture;
using launcher::testing::make_test_certificates;
using launcher::testing::PathFault;
using launcher::testing::RecordedRequest;
using launcher::testing::TempDir;
using launcher::testing::TestCertificates;
using launcher::testing::write_file;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A connection to this port is refused at once, so a candidate with this address fails quickly
// instead of running into a time-out.
std::string dead_url() { return "http://127.0.0.1:" + std::to_string(closed_loopback_port()); }

ServerConfig servers(std::string primary, std::vector<std::string> mirrors) {
  ServerConfig s;
  s.update_server_url = std::move(primary);
  s.mirrors = std::move(mirrors);
  return s;
}

// ---- pure parts ----

TEST(UpdateCandidatesTest, PrimaryFirstThenMirrorsNotYetListedAsWritten) {
  using List = std::vector<std::string>;
  struct Case {
    const char* what;
    ServerConfig server;
    List expected;
  } cases[] = {
      {"primary and two mirrors",
       servers("https://a", {"https://b", "https://c"}),
       {"https://a", "https://b", "https://c"}},
      {"an empty primary stays first", servers("", {"https://b"}), {"", "https://b"}},
      {"byte-equal repeats are dropped",
       servers("https://a", {"https://a", "https://b", "https://b"}),
       {"https://a", "https://b"}},
      {"spellings that differ are two candidates",
       servers("https://a", {"https://a/", " https://a"}),
       {"https://a", "https://a/", " https://a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(update_candidates(c.server), c.expected) << c.what;
}

// An override made up of white space, the no-break space included, counts as none. With one
// candidate a real override is needed; from two candidates on the second resolver is used
// regardless of it.
TEST(UpdateCandidatesTest, SecondResolverOnlyWithSeveralCandidatesOrADnsOverride) {
  struct Case {
    const char* override_text;
    size_t candidates;
    bool expected;
  } cases[] = {{"", 1, false}, {" \t\xC2\xA0", 1, false}, {"1.1.1.1", 1, true}, {"", 2, true}, {"x", 3, true}};
  for (const auto& c : cases) {
    NetworkConfig network;
    network.dns_override = c.override_text;
    EXPECT_EQ(uses_second_resolver(network, c.candidates), c.expected) << c.override_text << " " << c.candidates;
  }
}

// The connect limit is held between 2 and 5 seconds and the total between 3 and 6, with the
// configured read time-out taken as the total. For example, 3 and 4 pass through as 3000 and 4000
// ms, 15 and 60 are cut to 5000 and 6000, and UINT64_MAX ends at the upper bound instead of
// wrapping when turned into milliseconds.
TEST(ProbeClientOptionsTest, ClampsTheConfiguredTimeOuts) {
  struct Case {
    uint64_t connect, read;
    long connect_ms, total_ms;
  } cases[] = {
      {0, 0, 2000, 3000}, {1, 3, 2000, 3000}, {3, 4, 3000, 4000}, {15, 60, 5000, 6000}, {UINT64_MAX, 7, 5000, 6000},
  };
  for (const auto& c : cases) {
    NetworkConfig network;
    network.connect_timeout_sec = c.connect;
    network.read_timeout_sec = c.read;
    network.proxy = "http://10.0.0.1:3128";
    http::ClientOptions o = probe_client_options(network);
    ASSERT_TRUE(o.connect_timeout && o.total_timeout);
    EXPECT_EQ(o.connect_timeout->count(), c.connect_ms) << c.connect;
    EXPECT_EQ(o.total_timeout->count(), c.total_ms) << c.read;
    // The configured read value already bounds the whole request, so no separate read limit is set
    // beside it.
    EXPECT_FALSE(o.read_timeout);
    EXPECT_EQ(o.max_idle_per_host, 1u);
    EXPECT_EQ(o.proxy, http::ProxySetting::environment()) << "the configured proxy is not used";
  }
}

// ---- the choice against loopback servers ----

platform::EnvLookup no_environment() {
  // Probe clients take their proxy from the environment, so an empty environment keeps a proxy of
  // the test machine from standing between the probes and the loopback servers.
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

// Each test sets config_.server, calls choose() and then looks at the choice, the events, the log
// and the requests the servers recorded. State persists between calls within one test, so a test
// that chooses several times has to drain or clear what it does not want to see again.
class ServerSelectorTest : public ::testing::Test {
 protected:
  ServerSelectorTest() {
    config_ = default_config();
    config_.network.dns_override = "";
    config_.network.proxy = "";
    // No resolver over HTTPS is reachable unless a test provides one.
    options_.first_resolver_url = "https://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/dns-query";
    // Both URLs point to closed ports, so probes that need a resolver fail without leaving the
    // machine.
    options_.second_resolver_url = "https://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/resolve";
    options_.environment = no_environment();
  }
  // Probes that lost may still be running when a test ends; the runtime is shut down before the
  // options, the channel and the log capture are destroyed.
  ~ServerSelectorTest() override { runtime_.shutdown(); }

  // A live server whose "/health" answers 200.
  std::unique_ptr<HttpTestServer> healthy_server() {
    auto server = std::make_unique<HttpTestServer>();
    server->set_fault("/health", PathFault{.body = "ok"});
    return server;
  }

  // Runs a whole selection and returns when it is decided. A failed selection is recorded as a
  // test failure and gives a default choice, so the caller's own checks still run. The mirrors
  // passed here supply display names; the candidates come from config_.server.
  ServerChoice choose(std::vector<UpdateMirrorEntry> mirrors = {}) {
    auto result = launcher::testing::run_awaitable(
        runtime_.io(),
        select_update_server(config_, std::move(mirrors), "en", channel_.first, runtime_.blocking(), options_));
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
    return result.ok() ? result.value() : ServerChoice{};
  }

  // Draining empties the channel, and events of other kinds are dropped with it. Tests that loop
  // call this at the end of a pass even when they ignore the result, so that the next pass starts
  // with no old events.
  std::vector<UiEvent::SourceReady> source_events() {
    std::vector<UiEvent::SourceReady> out;
    for (auto& e : channel_.second.drain()) {
      if (auto* ready = e.get_if<UiEvent::SourceReady>()) out.push_back(*ready);
    }
    return out;
  }

  // Gives strings such as "HEAD /health", which let a test check the method and the path in one
  // comparison.
  static std::vector<std::string> paths(const std::vector<RecordedRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.method + " " + r.path);
    return out;
  }

  Runtime runtime_{2, 32};
  std::pair<UiEventSender, UiEventReceiver> channel_ = make_ui_event_channel();
  Config config_;
  ServerSelectorOptions options_;
  // Collects over the whole test, so the record counts below cover each choose() made before them.
  LogCapture log_{{logging::kServerSelector}};
};

TEST_F(ServerSelectorTest, ALocalFolderWinsAtOnceWithoutAnyProbe) {
  auto remote = healthy_server();
  TempDir dir;
  struct Case {
    const char* what;
    std::string local;
  } cases[] = {
      {"a plain folder path", dir.path().string() + "/updates/"},
      {"a scheme in capitals is no remote address", "HTTP://127.0.0.1:" + std::to_string(remote->port())},
  };
  for (const auto& c : cases) {
    config_.server = servers(remote->base_url(), {"", c.local});
    ServerChoice choice = choose();
    EXPECT_EQ(choice.url, c.local) << c.what;
    EXPECT_EQ(choice.latency, UiMillis{0}) << c.what;
    EXPECT_TRUE(choice.pins.empty()) << c.what;
    auto events = source_events();
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0].latency, UiMillis{0}) << c.what;
    EXPECT_EQ(events[0].label, tr("en", "launcherUpdateSourceLocalLabel")) << c.what;
  }
  EXPECT_TRUE(remote->requests().empty()) << "nothing is probed";
  EXPECT_TRUE(log_.records().empty()) << "nothing is logged";
}

TEST_F(ServerSelectorTest, ADeadFirstMirrorLosesToALiveSecond) {
  auto alive = healthy_server();
  config_.server = servers(dead_url(), {alive->base_url() + "/"});
  // The display name is listed without the slash that the candidate carries, and still matches: a
  // trailing slash is ignored when the label is looked up, but kept in the chosen URL.
  ServerChoice choice = choose({{"Server EU", alive->base_url()}});
  EXPECT_EQ(choice.url, alive->base_url() + "/") << "the candidate text, unchanged";
  EXPECT_TRUE(choice.pins.empty()) << "reached without a resolver over HTTPS";
  auto events = source_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "Server EU");
  EXPECT_EQ(events[0].latency, choice.latency);

  auto records = log_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, spdlog::level::info);
  EXPECT_EQ(records[0].target, logging::kServerSelector);
  EXPECT_EQ(records[0].message, "Выбран сервер: Server EU (" + alive->base_url() + "/, пинг " +
                                    std::to_string(static_cast<uint64_t>(choice.latency)) + " ms)");
  // The candidate ends in "/", so joining it naively with "/health" would request "//health".
  for (const auto& r : alive->requests()) EXPECT_EQ(r.path, "/health") << "no slash doubled, nothing after a win";
}

TEST_F(ServerSelectorTest, WhenNoServerAnswersThePrimaryIsUsedAfterTheDeadline) {
  HttpTestServer refusing;
  config_.server = servers(dead_url() + "/", {refusing.base_url()});  // every path 404
  // The time limits below are written for the default deadline; this stops the test if that
  // default changes.
  ASSERT_EQ(options_.deadline, milliseconds(4000));
  Clock::time_point start = Clock::now();
  ServerChoice choice = choose();
  auto waited = Clock::now() - start;
  // The selection does not return early when all probes have failed. The bound lies 100 ms under
  // the deadline to leave room for timer rounding, and the upper one merely catches a hang.
  EXPECT_GE(waited, milliseconds(3900)) << "the whole deadline, though every probe failed at once";
  EXPECT_LT(waited, milliseconds(15000));
  EXPECT_EQ(choice.url, config_.server.update_server_url);
  EXPECT_EQ(choice.latency, UiMillis{0});
  auto events = source_events();
  ASSERT_EQ(events.size(), 1u);
  // No display name was given for this server, so the label is the bare host, without scheme or
  // port.
  EXPECT_EQ(events[0].label, "127.0.0.1");
  EXPECT_EQ(events[0].latency, UiMillis{0});
  auto records = log_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, spdlog::level::warn);
  EXPECT_EQ(records[0].message, "Ни один сервер не ответил, используем основной из конфига");
  // Two candidates bring in the second resolver, which makes three probes for each. All three
  // arrive although both resolver addresses are dead, because the host is an address literal and
  // has no name to look up.
  EXPECT_EQ(paths(refusing.requests_for("/health")).size(), 3u) << "plain, first and second resolver";
}

TEST_F(ServerSelectorTest, ASlowServerLosesToAFastOneWhateverItsPosition) {
  auto slow = std::make_unique<HttpTestServer>();
  slow->set_fault("/health", PathFault{.delay = milliseconds(2000), .body = "ok"});
  auto fast = healthy_server();
  config_.server = servers(slow->base_url(), {fast->base_url()});
  ServerChoice choice = choose();
  EXPECT_EQ(choice.url, fast->base_url());
  // The winner's own time is reported; the two seconds of the slow server do not enter into it.
  EXPECT_LT(choice.latency, UiMillis{2000});
}

TEST_F(ServerSelectorTest, ProbesStopSendingRequestsOnceOneHasWon) {
  auto failing_slowly = std::make_unique<HttpTestServer>();
  // A 404 rather than a success matters here: a failed health request is what makes a probe go on
  // to its next request, so this server would show further paths if its probes were not stopped.
  failing_slowly->set_fault("/health", PathFault{.status = 404, .delay = milliseconds(1000)});
  auto fast = healthy_server();
  config_.server = servers(failing_slowly->base_url(), {fast->base_url()});
  ServerChoice choice = choose();
  ASSERT_EQ(choice.url, fast->base_url());
  // The slow server's "/health" requests were in flight at the win; they end after a second, and
  // without the stop flag their probes would go on with the base and the manifests.
  std::this_thread::sleep_for(milliseconds(2500));
  for (const auto& path : paths(failing_slowly->requests())) EXPECT_EQ(path, "HEAD /health");
  // The winner's server has other probes too, and these must also stop after their health request.
  for (const auto& path : paths(fast->requests())) EXPECT_EQ(path, "HEAD /health");
}

// A probe asks in a fixed order: HEAD /health, HEAD /, GET /game/manifest.json, GET
// /manifest.json. It goes on after a 404 as after a 500 or 503, so each case makes the earlier
// requests fail and lets a later one decide.
TEST_F(ServerSelectorTest, EachOfTheFourRequestsCanChooseTheServer) {
  TempDir dir;
  write_file(dir.path() / "game" / "manifest.json", "{\"files\":[]}");
  write_file(dir.path() / "manifest.json", "{\"files\":[]}");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, PathFault>> faults;
    std::string deciding;  // method and path of the request that chose the server
  } cases[] = {
      {"health", {{"/health", PathFault{.body = "ok"}}}, "HEAD /health"},
      {"the base after a 404 from health", {{"/", PathFault{.body = "index"}}}, "HEAD /"},
      {"the game manifest", {{"/manifest.json", PathFault{.status = 404}}}, "GET /game/manifest.json"},
      {"only the range request for the manifest",
       {{"/game/manifest.json", PathFault{.status = 500}}, {"/health", PathFault{.status = 503}}},
       "GET /manifest.json"},
  };
  for (const auto& c : cases) {
    HttpTestServer server(dir.path());
    for (const auto& [path, fault] : c.faults) server.set_fault(path, fault);
    // The three slashes stay in the chosen URL but are stripped before a path is added, or the
    // requests would not match the single-slash paths in the cases.
    config_.server = servers(server.base_url() + "///", {});
    ServerChoice choice = choose();
    EXPECT_EQ(choice.url, server.base_url() + "///") << c.what;
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty()) << c.what;
    bool seen = false;
    for (const auto& r : requests) {
      std::string line = r.method + " " + r.path;
      // Several probes hit the same server at once, so the deciding request need not be the last
      // one recorded; it is searched for instead.
      if (line != c.deciding) continue;
      seen = true;
      // The manifest requests ask for a single byte, which proves that the file is there without
      // fetching it. The HEAD requests carry no Range header.
      EXPECT_EQ(r.header("Range"), r.method == "GET" ? "bytes=0-0" : "") << c.what;
    }
    EXPECT_TRUE(seen) << c.what;
    source_events();
  }
}

TEST_F(ServerSelectorTest, TheLatencyCountsFromTheRequestThatSucceededOrFromTheFirstManifestRequest) {
  TempDir dir;
  write_file(dir.path() / "manifest.json", "{}");
  HttpTestServer base_wins(dir.path());
  base_wins.set_fault("/health", PathFault{.status = 404, .delay = milliseconds(1500)});
  base_wins.set_fault("/", PathFault{.body = "index"});
  config_.server = servers(base_wins.base_url(), {});
  ServerChoice by_base = choose();
  ASSERT_EQ(by_base.url, base_wins.base_url());
  // Each HEAD request has its own start time. The health request takes 1500 ms to fail, then "/"
  // succeeds quickly, and just that second span is reported.
  EXPECT_LT(by_base.latency, UiMillis{1500}) << "the failed health request does not count";

  HttpTestServer manifest_wins(dir.path());
  manifest_wins.set_fault("/game/manifest.json", PathFault{.status = 404, .delay = milliseconds(800)});
  config_.server = servers(manifest_wins.base_url(), {});
  ServerChoice by_manifest = choose();
  ASSERT_EQ(by_manifest.url, manifest_wins.base_url());
  // The two manifest requests share one start time. The first takes 800 ms to fail and the second
  // succeeds, so the latency is at least 800 ms.
  EXPECT_GE(by_manifest.latency, UiMillis{800}) << "includes the game manifest request";
}

TEST_F(ServerSelectorTest, ProbesPerCandidateFollowTheCandidateCountAndTheDnsOverride) {
  // Every request in this test fails, so each choice waits out the deadline; one second keeps the
  // three cases short and is still enough for the probes to finish their requests.
  options_.deadline = milliseconds(1000);
  struct Case {
    const char* what;
    const char* dns_override;
    std::vector<std::string> suffixes;  // the candidates: the server's address with each suffix
    size_t health_requests;
  } cases[] = {
      {"one candidate", "", {""}, 2},
      {"one candidate and a DNS override", "9.9.9.9", {""}, 3},
      {"two spellings of one server are two candidates", "", {"", "/"}, 6},
  };
  // The number of probes is candidates times ways to resolve. One candidate gives 1 x 2 = 2, a DNS
  // override adds the second resolver for 1 x 3 = 3, and two spellings give 2 x 3 = 6.
  for (const auto& c : cases) {
    HttpTestServer server;  // every path 404
    config_.network.dns_override = c.dns_override;
    std::vector<std::string> mirrors;
    for (const auto& s : c.suffixes) mirrors.push_back(server.base_url() + s);
    // The primary is repeated as the first mirror and dropped as a byte-equal duplicate, so the
    // candidate count equals the number of suffixes.
    config_.server = servers(mirrors[0], mirrors);
    ServerChoice choice = choose();
    EXPECT_EQ(choice.url, server.base_url()) << c.what;
    EXPECT_EQ(server.requests_for("/health").size(), c.health_requests) << c.what;
    // As many requests for the last path as for the first means that no probe gave up halfway.
    EXPECT_EQ(server.requests_for("/manifest.json").size(), c.health_requests) << c.what << ": all four requests";
    source_events();
  }
}

// A server that the system cannot resolve, reached through a resolver over HTTPS on loopback.
TEST_F(ServerSelectorTest, AServerFoundOnlyOverHttpsComesWithItsAddressPins) {
  TestCertificates service_certs = make_test_certificates({"localhost"}, {"127.0.0.1"});
  // The certificate carries both names under which this server is reached below; "localhost"
  // serves the last part of the test.
  TestCertificates mirror_certs = make_test_certificates({"mirror.test", "localhost"}, {});
  HttpTestServer service({}, service_certs);
  HttpTestServer mirror({}, mirror_certs);
  mirror.set_fault("/health", PathFault{.body = "ok"});
  // Probes talk to two servers with separate authorities, the resolver service and the mirror, so
  // both have to be trusted.
  options_.extra_ca_pem = service_certs.ca_pem + "\n" + mirror_certs.ca_pem;
  // Two TLS handshakes in a row under the sanitizers on a loaded machine can pass the 4 s deadline,
  // whose fallback names the same server without pins; the limits here only keep a fault from hanging.
  options_.deadline = std::chrono::milliseconds(20'000);
  options_.request_limit = std::chrono::milliseconds(15'000);
  options_.resolver_timeout = std::chrono::milliseconds(15'000);
  options_.first_resolver_url = service.url("/dns-query");
  options_.second_resolver_url = service.url("/resolve");
  const std::string port = std::to_string(mirror.port());
  const std::string answer = R"({"Status":0,"Answer":[{"type":1,"data":"127.0.0.1"}]})";

  // The first resolver knows the name.
  service.set_fault("/dns-query", PathFault{.body = answer});
  config_.server = servers("https://Mirror.test:" + port + "/", {});
  ServerChoice first = choose({{"Test mirror", "https://Mirror.test:" + port}});
  EXPECT_EQ(first.url, "https://Mirror.test:" + port + "/");
  // The system cannot resolve a name under the reserved "test" domain, so the plain probe fails
  // and the resolver's address has to travel with the choice. The pin uses the lower-case host and
  // the URL's port, while the URL keeps its capital letter.
  ASSERT_EQ(first.pins.size(), 1u);
  EXPECT_EQ(first.pins[0].host, "mirror.test");
  EXPECT_EQ(first.pins[0].port, mirror.port());
  EXPECT_EQ(first.pins[0].addresses, (std::vector<std::string>{"127.0.0.1"}));
  auto events = source_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "Test mirror");
  auto queries = service.requests_for("/dns-query");
  ASSERT_FALSE(queries.empty());
  EXPECT_EQ(queries[0].target, "/dns-query?name=mirror.test&type=A");
  EXPECT_TRUE(service.requests_for("/resolve").empty()) << "one candidate, no DNS override";
  ASSERT_FALSE(mirror.requests().empty());
  EXPECT_EQ(mirror.requests()[0].header("Host"), "Mirror.test:" + port) << "TLS and Host name the server";

  // Only the second resolver knows it: used because a DNS override is configured.
  service.clear_requests();
  mirror.clear_requests();
  service.set_fault("/dns-query", PathFault{.body = R"({"Status":3})"});
  service.set_fault("/resolve", PathFault{.body = answer});
  // The override is not read as an address here; text that is not blank is enough to bring in the
  // second resolver. The first one has no record and falls back to the system, which does not know
  // the name either, so the second decides.
  config_.network.dns_override = "on";
  config_.server = servers("https://mirror.test:" + port, {});
  ServerChoice second = choose();
  EXPECT_EQ(second.url, "https://mirror.test:" + port);
  ASSERT_EQ(second.pins.size(), 1u);
  EXPECT_EQ(second.pins[0].host, "mirror.test");
  EXPECT_FALSE(service.requests_for("/resolve").empty());
  source_events();

  // The resolver knows the name, but so does the system: the update client resolves it itself (the
  // resolver's addresses may lead to a farther edge), so no pins, whichever probe won.
  service.set_fault("/dns-query", PathFault{.body = answer});
  std::vector<std::string> asked;
  // Stands in for the system lookup and claims that the name resolves, although the probe through
  // the resolver is the one that can reach the mirror. The pins are then left out because of this
  // reply. The host arrives in lower case whatever the URL's spelling.
  options_.system_resolves = [&asked](const std::string& host) {
    asked.push_back(host);
    return true;
  };
  config_.network.dns_override = "";
  config_.server = servers("https://Mirror.test:" + port, {});
  for (int i = 0; i < 3; ++i) {
    ServerChoice resolvable = choose();
    EXPECT_EQ(resolvable.url, "https://Mirror.test:" + port);
    EXPECT_TRUE(resolvable.pins.empty());
    for (const auto& host : asked) EXPECT_EQ(host, "mirror.test");
    source_events();
  }
  // Back to the state of the first two parts, so the last choice depends on the real system
  // lookup.
  options_.system_resolves = {};

  // The resolvers have no record and the system resolves the name: no pins, whichever probe won.
  service.set_fault("/resolve", PathFault{.body = R"({"Status":0,"Answer":[]})"});
  config_.server = servers("https://localhost:" + port, {});
  // The system knows "localhost" from its own configuration, so the update client can find the
  // server without help and the choice carries no pins.
  ServerChoice local = choose();
  EXPECT_EQ(local.url, "https://localhost:" + port);
  EXPECT_TRUE(local.pins.empty());
}

}  // namespace
}  // namespace launcher
