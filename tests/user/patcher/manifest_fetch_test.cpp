/*
 * Drives fetch_manifest and http_get_body end to end against a loopback HTTP server or a folder on
 * disk, then checks the manifest or error text, the log lines and the requests the server
 * recorded. A test typically publishes a release, sets faults on paths, builds a context and only
 * then fetches, because the context carries the source, the key and the back-off timing, and a new
 * one replaces the last. Coroutines run on the context fixture's runtime and hand their result to
 * the blocked test thread through a future. The order and number of requests matter as much as the
 * result: they show which locations were tried, which were retried and where the fetch stopped.
 */
#include "user/patcher/manifest_fetch.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>

#include "shared/blake3_digest.hpp"
#include "shared/manifest_digests.hpp"
#include "shared/manifest_signature.hpp"
#include "shared/release_pointer.hpp"
#include "support/fifo_release.hpp"
#include "support/http_test_server.hpp"
#include "support/process_runner.hpp"
#include "support/release_builder.hpp"
#include "support/test_certificates.hpp"
#include "support/update_context_fixture.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using launcher::testing::BuiltRelease;
using launcher::testing::closed_loopback_port;
using launcher::testing::ContextFixture;
using launcher::testing::FifoRelease;
using launcher::testing::HttpTestServer;
using launcher::testing::PathFault;
using launcher::testing::ReleaseFile;
using launcher::testing::ReleaseOptions;
using launcher::testing::TempDir;
using launcher::testing::test_public_key_hex;
using launcher::testing::write_file;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Clock = std::chrono::steady_clock;

// Its public key goes to the client while the release keeps the builder's own signature, so the
// signature is well formed and simply belongs to another key.
constexpr std::string_view kOtherSeed = "1111111111111111111111111111111111111111111111111111111111111111";

// An exception from the awaited work skips set_value and leaves the coroutine, and the completion
// handler in start puts it into the same promise. Both parameters are taken by value so that the
// coroutine frame keeps them alive after start has returned.
template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> work, std::shared_ptr<std::promise<T>> out) {
  out->set_value(co_await std::move(work));
}

// Starts a coroutine on the fixture's runtime; its result arrives in the future.
template <class T>
std::future<T> start(ContextFixture& f, asio::awaitable<T> work) {
  // Shared because two parties may fulfil it: the coroutine with a value, or the completion
  // handler with an exception. Whichever finishes last releases it, so neither depends on start
  // still being on the stack.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  // The handler runs after success too, with a null exception_ptr. The test on e keeps it from
  // calling set_exception on a promise that already holds its value.
  asio::co_spawn(f.runtime.io(), deliver(std::move(work), promise), [promise](const std::exception_ptr& e) {
    if (e) promise->set_exception(e);
  });
  return future;
}

// Tests address the two entries by index, so their order is part of the contract. The backslash in
// the second path is deliberate input: the fetched manifest is expected to hand it back unchanged.
std::vector<ReleaseFile> sample_files() {
  return {{"bin/client.exe", "client bytes"}, {"data\\pack.dat", std::string(5000, 'x')}};
}

// A path that gets no answer: it redirects to a port nothing listens on, so the request is recorded
// here and then fails to connect.
PathFault no_answer() {
  PathFault fault;
  // Going by way of the test server is what makes attempts countable: a source that points
  // straight at a dead port fails the same way but leaves no request behind.
  fault.redirect = "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/gone";
  return fault;
}

// Works on ASCII letters only, so in a hex digest the digits stay as they are: "0a9f" becomes
// "0A9F".
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The members initialise in declaration order and build on one another: root needs dir, the server
// needs root, base needs the server. Teardown runs the other way, so the context goes before the
// server, and the server before the folder it serves. Reordering the members would break both.
class ManifestFetch : public ::testing::Test {
 protected:
  // This body runs after the members are made, so the server is constructed before its root exists
  // on disk. Creating "release" creates "srv" above it as well.
  ManifestFetch() { fs::create_directories(release); }

  TempDir dir;
  fs::path root = dir / "srv";
  fs::path release = root / "release";
  HttpTestServer server{root};
  std::string base = server.url("/release");
  // Null until context() has run. fetch() and logs() dereference it without a check, so a test
  // must build a context before calling either.
  std::unique_ptr<ContextFixture> fixture;

  // Returned by value, so a test can add its own edit or tamper hooks without touching later
  // calls. The server address matters because the converted manifest's base_url is expected to
  // start with it.
  ReleaseOptions options() const {
    ReleaseOptions o;
    o.server_url = base;
    return o;
  }

  // A context on `source` with the test key and fast, predictable back-off.
  UpdateContext& context(const std::string& source, std::string key = test_public_key_hex()) {
    // The new fixture is fully built before the assignment destroys the old one. A reference
    // returned by an earlier call dangles from then on, so tests that loop take a fresh one each
    // round.
    fixture = std::make_unique<ContextFixture>((dir / "game").string(), source, (dir / "data").string());
    fixture->context->config.server.manifest_public_key = std::move(key);
    // A jitter of 0.5 leaves each wait at its nominal length. With a base of 0.01 s and doubling,
    // the four waits between five attempts are 0.01, 0.02, 0.04 and 0.08 s, or 0.15 s together, so
    // exhausting the retries stays quick.
    fixture->context->backoff = BackoffTiming{0.01, [] { return 0.5; }};
    return *fixture->context;
  }
  UpdateContext& context() { return context(base); }

  // Blocks the test thread until the coroutine ends. A refusal comes back as a failed Result,
  // while an exception that escaped the coroutine is rethrown here and fails the test.
  Result<Manifest> fetch() { return start(*fixture, fetch_manifest(*fixture->context)).get(); }

  std::vector<std::string> logs() {
    std::vector<std::string> out;
    for (const auto& e : fixture->collected()) {
      if (const auto* log = e.get_if<UiEvent::Log>()) out.push_back(log->text);
    }
    return out;
  }

  // Request targets (path and query) in the order the server saw them.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
  }
  // Matches on the path without its query, so a request for u and one for u?h=… both count towards
  // u. Use targets() where the two must be told apart.
  size_t count(std::string_view path) const { return server.requests_for(path).size(); }

  // What a fetch gave, and the paths it asked for in order.
  struct FaultedFetch {
    Result<Manifest> manifest;
    std::vector<std::string> paths;
  };
  // Publishes the release anew, answers `path` with `fault` and fetches, within the read time-out.
  FaultedFetch fetch_with_fault(const std::function<void()>& publish, const std::string& path, const PathFault& fault) {
    // Wiping the folder first matters in loops over routes: a file that an earlier route moved
    // elsewhere could otherwise answer a location that this route expects to be missing.
    fs::remove_all(release);
    fs::create_directories(release);
    publish();
    server.clear_faults();
    server.set_fault(path, fault);
    server.clear_requests();
    auto& ctx = context();
    // Read after the context is built, so that only the fetch counts against the bound below. The
    // braced initialiser on the next line completes the fetch before the clock is read again.
    const auto started = Clock::now();
    FaultedFetch out{fetch(), {}};
    // A client that waited for the rest of a stalled body would need at least the read time-out.
    // Finishing sooner shows that the body was not waited for.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(ctx.config.network.read_timeout_sec));
    for (const auto& r : server.requests()) out.paths.push_back(r.path);
    return out;
  }
};

TEST_F(ManifestFetch, PointerReleaseIsVerifiedAndConverted) {
  write_pointer_release(release, sample_files(), options());
  context();
  auto manifest = fetch();
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_EQ(manifest->version, "1.0.0");
  EXPECT_EQ(manifest->base_url, base + "/game/data");
  ASSERT_EQ(manifest->files.size(), 2U);
  EXPECT_EQ(manifest->files[1].path, "data\\pack.dat");
  ASSERT_EQ(manifest->files[1].cas_chunks.size(), 1U);
  // The file-level layout has no real chunk list, so the 5000-byte file arrives as a single chunk,
  // and its URL is repeated as the override of the whole file.
  EXPECT_EQ(manifest->files[1].url_override, manifest->files[1].cas_chunks[0].url);
  EXPECT_THAT(logs(), ElementsAre("Подпись указателя current.json проверена",
                                  "Манифест v3 (file-level CAS): v1.0.0 (2 файлов)"));
  // No manifest.sig is asked for in this layout. The signature sits in the pointer, and the
  // pointer's BLAKE3 digest ties the manifest's bytes to it.
  EXPECT_THAT(targets(), ElementsAre("/release/game/current.json", "/release/game/manifests/1.0.0.json"));
}

TEST_F(ManifestFetch, PointerAtTheBaseRootIsTheSecondLocation) {
  write_pointer_release(release, sample_files(), options());
  // Only the pointer moves. The manifest is still expected under /release/game/manifests/, which
  // shows that its address is resolved against the base and not against the place where the
  // pointer was found.
  fs::rename(release / "game" / "current.json", release / "current.json");
  context();
  auto manifest = fetch();
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_THAT(targets(),
              ElementsAre("/release/game/current.json", "/release/current.json", "/release/game/manifests/1.0.0.json"));
}

// Both pointer locations answer 404: the classic manifest is read, from the "game" folder or the root.
TEST_F(ManifestFetch, WithoutPointerTheClassicManifestIsRead) {
  struct Case {
    const char* name;
    std::string source_path;  // below the server
    std::function<void(const fs::path&)> move;
    std::vector<std::string> expected_targets;
    const char* received_line;
  };
  // Both files have to move, because the signature is looked for beside the manifest that was
  // found. A manifest.sig left in "game" would not be asked for, and the fetch would fail.
  const auto to_root = [](const fs::path& r) {
    fs::rename(r / "game" / "manifest.json", r / "manifest.json");
    fs::rename(r / "game" / "manifest.sig", r / "manifest.sig");
  };
  const Case cases[] = {
      {"game folder",
       "/release",
       [](const fs::path&) {},
       {"/release/game/current.json", "/release/current.json", "/release/game/manifest.json",
        "/release/game/manifest.sig"},
       "Манифест получен (game/manifest.json)"},
      {"base root",
       "/release",
       to_root,
       {"/release/game/current.json", "/release/current.json", "/release/game/manifest.json", "/release/manifest.json",
        "/release/manifest.sig"},
       "Манифест получен (корень базы данных)"},
      // A base whose last segment is "game": its root pair's location holds "/game/manifest.json".
      {"base named game",
       "/release/game",
       [](const fs::path&) {},
       {"/release/game/game/current.json", "/release/game/current.json", "/release/game/game/manifest.json",
        "/release/game/manifest.json", "/release/game/manifest.sig"},
       "Манифест получен (game/manifest.json)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(release);
    auto built = write_classic_release(release, sample_files(), options());
    c.move(release);
    server.clear_requests();
    context(server.url(c.source_path));
    auto manifest = fetch();
    ASSERT_TRUE(manifest.ok()) << manifest.error();
    EXPECT_EQ(manifest->files.size(), 2U);
    // Compares the whole ordered list, so an extra request, a retry or a swapped location fails
    // the case even when the manifest itself arrives.
    EXPECT_EQ(targets(), c.expected_targets);
    EXPECT_THAT(logs(), ElementsAre(c.received_line, "Подпись манифеста проверена", "Манифест: v1.0.0 (2 файлов)"));
  }
}

TEST_F(ManifestFetch, UnreachableServerEndsAfterFiveAttemptsOnTheFirstPointer) {
  // A complete classic release is in place so that a wrong fallback would succeed and be noticed.
  // A failed connection, unlike a 404, does not tell that there is no pointer, so the fetch must
  // not move on to the other layout.
  write_classic_release(release, sample_files(), options());
  server.set_fault("/release/game/current.json", no_answer());
  context();
  auto manifest = fetch();
  ASSERT_FALSE(manifest.ok());
  EXPECT_THAT(manifest.error(), StartsWith("сеть недоступна: "));
  EXPECT_EQ(count("/release/game/current.json"), 5U);
  EXPECT_EQ(server.requests().size(), 5U) << "neither the second pointer nor the classic manifest is tried";
  // Retries of the pointer are silent. Only retries of the classic manifest write a log line, as
  // the test of classic connection errors shows.
  EXPECT_TRUE(logs().empty());
}

TEST_F(ManifestFetch, RefusedConnectionIsNetworkUnavailable) {
  // Here the source itself is the dead port, so the failure comes from the first connection and
  // not from following a redirect. The server cannot count anything in this test, hence only the
  // error text is checked.
  context("http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/release");
  auto manifest = fetch();
  ASSERT_FALSE(manifest.ok());
  EXPECT_THAT(manifest.error(), StartsWith("сеть недоступна: "));
  EXPECT_THAT(manifest.error(), HasSubstr("connection refused"));
}

TEST_F(ManifestFetch, ClassicConnectionErrorsAreRetriedWithLogLines) {
  write_classic_release(release, sample_files(), options());
  // One attempt asks both classic locations, so both must fail to connect for the attempt to count
  // as a network failure. The pointer locations keep answering 404, which is what lets the fetch
  // reach this stage.
  server.set_fault("/release/game/manifest.json", no_answer());
  server.set_fault("/release/manifest.json", no_answer());
  context().backoff = BackoffTiming{0.1, [] { return 0.5; }};  // waits of 0.1, 0.2, 0.4 and 0.8 s
  auto manifest = fetch();
  ASSERT_FALSE(manifest.ok());
  EXPECT_THAT(manifest.error(), StartsWith("Ошибка загрузки манифеста: "));
  EXPECT_THAT(manifest.error(), ::testing::EndsWith(" (база: " + base + ")"));
  EXPECT_EQ(count("/release/game/manifest.json"), 5U);
  EXPECT_EQ(count("/release/manifest.json"), 5U);
  EXPECT_EQ(count("/release/game/manifest.sig") + count("/release/manifest.sig"), 0U);
  auto lines = logs();
  // Five attempts give four lines: a line announces the wait before the next attempt, and after
  // the fifth there is none. That last failure becomes the returned error instead.
  ASSERT_EQ(lines.size(), 4U);
  const char* waits[] = {"0.1", "0.2", "0.4", "0.8"};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], StartsWith("Не удалось получить манифест (error sending request for url ("));
    EXPECT_THAT(lines[i], ::testing::EndsWith(fmt::format("). Попытка {}/5, повтор через {}s", i + 1, waits[i])));
  }
}

TEST_F(ManifestFetch, StatusAnswersAreNotRetriedAndTheLastStatusIsReported) {
  PathFault unavailable;
  unavailable.status = 503;
  // No release is published, so everything else answers 404. Within one attempt the root location
  // is asked last, and therefore its 503 is reported rather than the 404 that came before it.
  server.set_fault("/release/manifest.json", unavailable);  // game/manifest.json is missing: 404
  context();
  auto manifest = fetch();
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error(),
            "Манифест не найден: 503 Service Unavailable (пробовали …/game/manifest.json и …/manifest.json)");
  EXPECT_EQ(count("/release/game/manifest.json"), 1U);
  EXPECT_EQ(count("/release/manifest.json"), 1U);
  EXPECT_TRUE(logs().empty());
}

// A network error in the first attempt and plain "not found" answers in the second: the message
// tells what the last attempt found, not the stale error.
TEST_F(ManifestFetch, FinalMessageReportsTheLastAttempt) {
  server.set_fault("/release/game/manifest.json", no_answer());
  auto& ctx = context();
  // The jitter is called from the coroutine on the fixture's runtime while the test thread waits
  // in fetch(), hence the atomic. The exchange makes sure that the faults are cleared once only.
  std::atomic<bool> healed{false};
  // The jitter is drawn after the first attempt failed, before its wait: the server heals then.
  ctx.backoff.jitter = [this, &healed] {
    if (!healed.exchange(true)) server.clear_faults();
    return 0.5;
  };
  auto manifest = fetch();
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error(), "Манифест не найден: 404 Not Found (пробовали …/game/manifest.json и …/manifest.json)");
  // The first request fails to connect and the second gets a 404. A status answer is final, so the
  // three attempts still left are not used, and the single log line belongs to the one wait in
  // between.
  EXPECT_EQ(count("/release/game/manifest.json"), 2U);
  EXPECT_EQ(logs().size(), 1U);
}

TEST_F(ManifestFetch, PointerManifestCandidatesInOrder) {
  auto o = options();
  // The leading slash does not make the path relative to the server's root: it is still joined to
  // the base, giving /release/game/manifests/1.0.0.json.
  o.edit_pointer = [](ReleasePointer& p) { p.manifest_url = "/game/manifests/1.0.0.json"; };
  auto built = write_pointer_release(release, sample_files(), o);
  // Only the third candidate (the path less its "game/" part) holds the document.
  fs::create_directories(release / "manifests");
  fs::rename(release / "game" / "manifests" / "1.0.0.json", release / "manifests" / "1.0.0.json");
  context();
  auto manifest = fetch();
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  // The second candidate is the same path with the expected digest as its query. It names the same
  // file here, so it is missing as well, but a cache that keys on the full URL would see a new
  // address whenever the content changes.
  std::string h = blake3_hex(built.manifest_bytes);
  EXPECT_THAT(targets(), ElementsAre("/release/game/current.json", "/release/game/manifests/1.0.0.json",
                                     "/release/game/manifests/1.0.0.json?h=" + h, "/release/manifests/1.0.0.json"));
}

TEST_F(ManifestFetch, StaleCandidateIsSkippedForTheRightOne) {
  auto o = options();
  // Without the "game/" part the order is turned round: the path as given comes first, then the
  // same with the digest query, and the variant with "game/" added comes last.
  o.edit_pointer = [](ReleasePointer& p) { p.manifest_url = "manifests/1.0.0.json"; };
  write_pointer_release(release, sample_files(), o);  // the right body lies at game/manifests/
  // A readable document of the right schema, so nothing but its digest gives it away. It must be
  // passed over without an error or a log line; taking it would yield version 0.9.0.
  write_file(release / "manifests" / "1.0.0.json", R"({"schema":3,"version":"0.9.0"})");
  context();
  auto manifest = fetch();
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_EQ(manifest->version, "1.0.0");
  EXPECT_EQ(count("/release/manifests/1.0.0.json"), 2U);  // u and u?h=
  EXPECT_EQ(count("/release/game/manifests/1.0.0.json"), 1U);
  EXPECT_THAT(logs(), ElementsAre("Подпись указателя current.json проверена",
                                  "Манифест v3 (file-level CAS): v1.0.0 (2 файлов)"));
}

TEST_F(ManifestFetch, PointerDigestComparisonIgnoresCaseAndSpaces) {
  auto o = options();
  o.edit_pointer = [](ReleasePointer& p) {
    // Edit hooks run before signing, so the signature covers this odd spelling and stays valid.
    // Only the comparison with the computed digest has to cope with it.
    p.manifest_blake3 = upper(p.manifest_blake3) + " ";
  };  // signed with the space
  write_pointer_release(release, sample_files(), o);
  context();
  auto manifest = fetch();
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  // One request means that the first candidate was accepted. A strict comparison would have gone
  // on to the ?h= variant, which has the same path and would raise the count to 2.
  EXPECT_EQ(count("/release/game/manifests/1.0.0.json"), 1U);
}

TEST_F(ManifestFetch, WrongPointerDigestNamesBothDigests) {
  auto o = options();
  // As long as a real digest and made of valid hex digits, so the pointer passes as well formed
  // and the mismatch shows only once a manifest body has been hashed.
  const std::string wrong(64, 'a');
  o.edit_pointer = [&wrong](ReleasePointer& p) { p.manifest_blake3 = wrong; };
  auto built = write_pointer_release(release, sample_files(), o);
  context();
  auto manifest = fetch();
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error(), "BLAKE3 манифеста не совпал с current.json: ожидался " + wrong + ", на CDN — " +
                                  blake3_hex(built.manifest_bytes) +
                                  ". Часто это кэш CDN при повторном выпуске той же версии — увеличьте номер версии "
                                  "или сбросьте кэш.");
  // The path is asked for plain and with the digest query, which makes two. Both deliver the same
  // body, and both are turned down.
  EXPECT_EQ(count("/release/game/manifests/1.0.0.json"), 2U);
  // This last candidate answers 404, yet the error above still speaks of the mismatch: a body with
  // the wrong digest says more than a later missing file and must not be overwritten by it.
  EXPECT_EQ(count("/release/manifests/1.0.0.json"), 1U);
  EXPECT_EQ(count("/release/game/manifest.json"), 0U) << "the classic manifest is not tried";
}

TEST_F(ManifestFetch, PointerWhoseManifestIsMissing) {
  write_pointer_release(release, sample_files(), options());
  // The pointer stays valid and signed, but none of its candidates delivers a body. That is
  // reported apart from a digest mismatch, where a body did arrive.
  fs::remove(release / "game" / "manifests" / "1.0.0.json");
  context();
  auto manifest = fetch();
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error(),
            "манифест не найден по указателю current.json (game/manifests/1.0.0.json). Проверьте выкладку "
            "game/manifests/.");
}

// Pointer and file-level manifest refusals: each ends the fetch without trying the classic manifest.
TEST_F(ManifestFetch, PointerAndFileLevelManifestRefusals) {
  struct Case {
    const char* name;
    // An edit hook changes a document before it is hashed and signed, so the fetch gets as far as
    // the check under test. A tamper hook changes it afterwards, so the signature no longer fits.
    std::function<void(ReleaseOptions&)> edit;
    std::function<void(const std::string&)> check;
  };
  const Case cases[] = {
      {"pointer schema 5", [](ReleaseOptions& o) { o.edit_pointer = [](ReleasePointer& p) { p.schema = 5; }; },
       [](const std::string& e) { EXPECT_EQ(e, "несовместимая схема указателя: 5 (ожидалось 2)"); }},
      {"pointer unreadable",
       [](ReleaseOptions& o) { o.tamper_pointer = [](nlohmann::ordered_json& doc) { doc.erase("manifest_url"); }; },
       [](const std::string& e) {
         // The signature no longer fits either, but the parsing error is the one expected: a
         // pointer has to be read before there are fields to verify.
         EXPECT_THAT(e, StartsWith("парсинг current.json: "));
         EXPECT_THAT(e, HasSubstr("manifest_url"));
       }},
      {"pointer signature altered",
       [](ReleaseOptions& o) {
         // The pointer stays readable and of the right schema, so the altered version can be
         // noticed only through the signature. This pins that manifest_version is among the signed
         // fields.
         o.tamper_pointer = [](nlohmann::ordered_json& doc) { doc["manifest_version"] = "1.0.1"; };
       },
       [](const std::string& e) { EXPECT_EQ(e, signature_invalid_error()); }},
      {"manifest schema 4",
       [](ReleaseOptions& o) { o.edit_manifest = [](nlohmann::ordered_json& m) { m["schema"] = 4; }; },
       [](const std::string& e) {
         EXPECT_EQ(e, "несовместимая схема манифеста: 4 (ожидалось 3 — file-level, без чанков)");
       }},
      {"manifest unreadable",
       [](ReleaseOptions& o) { o.edit_manifest = [](nlohmann::ordered_json& m) { m.erase("files"); }; },
       [](const std::string& e) {
         EXPECT_THAT(e, StartsWith("парсинг манифеста v3: "));
         EXPECT_THAT(e, HasSubstr("files"));
       }},
      {"manifest path leaves the game folder",
       [](ReleaseOptions& o) {
         o.edit_manifest = [](nlohmann::ordered_json& m) { m["files"][0]["relativePath"] = "../evil.dll"; };
       },
       [](const std::string& e) {
         EXPECT_EQ(e, "Некорректный путь '../evil.dll' в манифесте: путь выходит за пределы каталога игры");
       }},
      {"manifest names a scratch file of another entry",
       [](ReleaseOptions& o) {
         o.edit_manifest = [](nlohmann::ordered_json& m) {
           // Yields "bin/client.exe.Download.zst", the name under which the first entry's download
           // could be kept on disk. Accepting it would let two entries write to one file.
           m["files"][1]["relativePath"] = m["files"][0]["relativePath"].get<std::string>() + ".Download.zst";
         };
       },
       [](const std::string& e) {
         EXPECT_EQ(e,
                   "Некорректный путь 'bin/client.exe.Download.zst' в манифесте: имя совпадает с именем временного "
                   "файла загрузки");
       }},
      {"manifest data base not http",
       [](ReleaseOptions& o) {
         o.edit_manifest = [](nlohmann::ordered_json& m) { m["data_base_url"] = "file:///etc"; };
       },
       [](const std::string& e) { EXPECT_THAT(e, HasSubstr("http")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(release);
    auto o = options();
    c.edit(o);
    write_pointer_release(release, sample_files(), o);
    server.clear_requests();
    context();
    auto manifest = fetch();
    ASSERT_FALSE(manifest.ok());
    c.check(manifest.error());
    EXPECT_EQ(count("/release/game/manifest.json") + count("/release/manifest.json"), 0U);
  }
}

TEST_F(ManifestFetch, OversizedPointerIsRefusedAtOnce) {
  struct Case {
    const char* name;
    PathFault fault;
  };
  PathFault announced;
  // One byte over the cap is the smallest body that must be refused. Here the length is known from
  // the header, before the body has been read.
  announced.body = std::string(kSmallDocumentMaxBytes + 1, ' ');
  PathFault endless;
  // With no length to go by, the cap has to be enforced while the bytes arrive; a client that
  // first collected the whole body would never come to an end.
  endless.endless = true;  // chunked, no announced length
  const Case cases[] = {{"announced length", announced}, {"endless body", endless}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    server.set_fault("/release/game/current.json", c.fault);
    context();
    auto manifest = fetch();
    ASSERT_FALSE(manifest.ok());
    EXPECT_EQ(manifest.error(), body_too_large_text(base + "/game/current.json", kSmallDocumentMaxBytes));
    // Neither a retry nor the second pointer location follows: an answer that is too large is
    // final, unlike a 404 or a failed connection.
    EXPECT_EQ(server.requests().size(), 1U);
  }
}

TEST_F(ManifestFetch, BrokenPointerBodyEndsTheFetchWithoutRetry) {
  PathFault cut;
  cut.body = std::string(4000, ' ');
  // The answer announces 4000 bytes and ends after 100. The connection itself worked, so this
  // counts as a broken answer and not as an unreachable network, and the five attempts do not
  // apply.
  cut.cut_after = 100;
  server.set_fault("/release/game/current.json", cut);
  // Published so that falling back to the classic layout would succeed, and so would be noticed by
  // the checks on the result and on the request count.
  write_classic_release(release, sample_files(), options());
  context();
  auto manifest = fetch();
  ASSERT_FALSE(manifest.ok());
  EXPECT_THAT(manifest.error(), HasSubstr("error reading response body"));
  EXPECT_THAT(manifest.error(), ::testing::Not(StartsWith("сеть недоступна")));
  EXPECT_EQ(server.requests().size(), 1U);
}

// A 404 whose body breaks off or stalls is a 404 like any other: on every route the next location
// is tried at once, without a retry and long before the read time-out.
TEST_F(ManifestFetch, ErrorAnswerWhoseBodyBreaksOffOrStallsMovesOnAtOnce) {
  struct Route {
    const char* name;
    std::function<void()> publish;
    std::string faulted;
    std::vector<std::string> paths;  // requested, in order
    std::string error;               // empty: the manifest is taken
  };
  const Route routes[] = {
      {"first pointer location",
       [this] {
         write_pointer_release(release, sample_files(), options());
         fs::rename(release / "game" / "current.json", release / "current.json");
       },
       "/release/game/current.json",
       {"/release/game/current.json", "/release/current.json", "/release/game/manifests/1.0.0.json"},
       ""},
      {"manifest candidate of the pointer",
       [this] {
         auto o = options();
         o.edit_pointer = [](ReleasePointer& p) { p.manifest_url = "game/manifests/1.0.0.json"; };
         write_pointer_release(release, sample_files(), o);
         fs::create_directories(release / "manifests");
         // Leaves only the third candidate in place. The faulted path covers the first two, which
         // differ just in their query, so the fetch meets the bad body twice before it gets there.
         fs::rename(release / "game" / "manifests" / "1.0.0.json", release / "manifests" / "1.0.0.json");
       },
       "/release/game/manifests/1.0.0.json",  // also with "?h=…"
       {"/release/game/current.json", "/release/game/manifests/1.0.0.json", "/release/game/manifests/1.0.0.json",
        "/release/manifests/1.0.0.json"},
       ""},
      {"classic pair",
       [] {},
       "/release/game/manifest.json",
       {"/release/game/current.json", "/release/current.json", "/release/game/manifest.json",
        "/release/manifest.json"},
       "Манифест не найден: 404 Not Found (пробовали …/game/manifest.json и …/manifest.json)"},
      {"classic signature",
       [this] { write_classic_release(release, sample_files(), options()); },
       "/release/game/manifest.sig",
       {"/release/game/current.json", "/release/current.json", "/release/game/manifest.json",
        "/release/game/manifest.sig"},
       "Подпись манифеста (manifest.sig) не найдена, но проверка включена"},
  };
  // Both bodies promise 1000 bytes and deliver 10. The first then ends, so reading it gives an
  // error; the second stays open, so reading it lasts until the time-out. Only a client that goes
  // by the status alone passes both.
  const struct Body {
    const char* name;
    PathFault fault;
  } bodies[] = {
      {"breaks off", PathFault{.status = 404, .cut_after = 10, .body = std::string(1000, 'e')}},
      {"stalls", PathFault{.status = 404, .stall_after = 10, .body = std::string(1000, 'e')}},
  };
  for (const Route& route : routes) {
    for (const Body& body : bodies) {
      SCOPED_TRACE(std::string(route.name) + ", body " + body.name);
      auto [manifest, paths] = fetch_with_fault(route.publish, route.faulted, body.fault);
      if (route.error.empty()) {
        ASSERT_TRUE(manifest.ok()) << manifest.error();
        EXPECT_EQ(manifest->files.size(), 2U);
      } else {
        ASSERT_FALSE(manifest.ok());
        EXPECT_EQ(manifest.error(), route.error);
      }
      EXPECT_EQ(paths, route.paths);
    }
  }
}

// A redirect whose body breaks off or stalls is followed at once, without a retry: a redirect's
// body is nobody's to read.
TEST_F(ManifestFetch, RedirectWhoseBodyBreaksOffOrStallsIsFollowedAtOnce) {
  const struct Route {
    const char* name;
    std::function<void()> publish;  // moves the file to /release/moved.json
    std::string redirected;
    std::vector<std::string> paths;  // requested, in order
  } routes[] = {
      {"pointer location",
       [this] {
         write_pointer_release(release, sample_files(), options());
         // The new name is no location that the fetch would try by itself, so a request for it can
         // come only from following the redirect.
         fs::rename(release / "game" / "current.json", release / "moved.json");
       },
       "/release/game/current.json",
       {"/release/game/current.json", "/release/moved.json", "/release/game/manifests/1.0.0.json"}},
      {"classic pair",
       [this] {
         write_classic_release(release, sample_files(), options());
         // The signature stays behind in "game" on purpose. It is expected to be asked for beside
         // the location first requested, not beside the address to which the redirect led.
         fs::rename(release / "game" / "manifest.json", release / "moved.json");
       },
       "/release/game/manifest.json",
       {"/release/game/current.json", "/release/current.json", "/release/game/manifest.json", "/release/moved.json",
        "/release/game/manifest.sig"}},
  };
  // Written out as a header because these cases also control the status and the body; the redirect
  // field of PathFault is used where only the destination matters.
  const std::vector<std::pair<std::string, std::string>> moved{{"Location", server.url("/release/moved.json")}};
  const struct Body {
    const char* name;
    PathFault fault;
  } bodies[] = {
      {"breaks off", PathFault{.status = 302, .cut_after = 10, .body = std::string(1000, 'r'), .headers = moved}},
      {"stalls", PathFault{.status = 302, .stall_after = 10, .body = std::string(1000, 'r'), .headers = moved}},
  };
  for (const Route& route : routes) {
    for (const Body& body : bodies) {
      SCOPED_TRACE(std::string(route.name) + ", body " + body.name);
      auto [manifest, paths] = fetch_with_fault(route.publish, route.redirected, body.fault);
      ASSERT_TRUE(manifest.ok()) << manifest.error();
      EXPECT_EQ(manifest->files.size(), 2U);
      EXPECT_EQ(paths, route.paths);
    }
  }
}

TEST_F(ManifestFetch, ClassicSignatureCases) {
  struct Case {
    const char* name;
    std::function<void(ReleaseOptions&)> edit;
    std::function<void()> after;  // changes to the written release
    std::string key;
    // Left empty for the undecodable signature, whose message ends in the decoder's own wording.
    // The loop then checks just the fixed beginning.
    std::string expected;
  };
  const std::string other_key = testing::public_key_hex_of_seed(kOtherSeed);
  // The added newline leaves the JSON equal in meaning, so that case pins that the signature
  // covers the raw bytes. "%%%" is not base64 and fails at decoding, before any key is involved.
  const Case cases[] = {
      {"signature 404 with a key", [](ReleaseOptions&) {}, [this] { fs::remove(release / "game" / "manifest.sig"); },
       test_public_key_hex(), "Подпись манифеста (manifest.sig) не найдена, но проверка включена"},
      {"wrong key", [](ReleaseOptions&) {}, [] {}, other_key, signature_invalid_error()},
      {"manifest changed after signing",
       [](ReleaseOptions& o) { o.tamper_manifest_bytes = [](std::string& b) { b += "\n"; }; }, [] {},
       test_public_key_hex(), signature_invalid_error()},
      {"signature broken", [](ReleaseOptions& o) { o.tamper_signature = [](std::string& s) { s = "%%%"; }; }, [] {},
       test_public_key_hex(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(release);
    auto o = options();
    c.edit(o);
    write_classic_release(release, sample_files(), o);
    c.after();
    server.clear_requests();
    context(base, c.key);
    auto manifest = fetch();
    ASSERT_FALSE(manifest.ok());
    if (c.expected.empty()) {
      EXPECT_THAT(manifest.error(), StartsWith("Ошибка декодирования подписи (base64): "));
    } else {
      EXPECT_EQ(manifest.error(), c.expected);
    }
    // Only the pair that delivered the manifest is asked for its signature.
    EXPECT_EQ(count("/release/game/manifest.sig"), 1U);
    EXPECT_EQ(count("/release/manifest.json") + count("/release/manifest.sig"), 0U);
  }
}

TEST_F(ManifestFetch, PointerWithTheWrongKeyIsRefused) {
  write_pointer_release(release, sample_files(), options());
  context(base, testing::public_key_hex_of_seed(kOtherSeed));
  auto manifest = fetch();
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error(), signature_invalid_error());
  // The signature is checked before the pointer's manifest_url is followed, so a pointer signed by
  // another key cannot make the client request an address of its choosing.
  EXPECT_EQ(count("/release/game/manifests/1.0.0.json"), 0U);
}

// Signatures fail closed for remote sources: without a key neither layout is accepted.
TEST_F(ManifestFetch, RemoteSourceWithoutKeyIsRefused) {
  for (bool pointer : {true, false}) {
    SCOPED_TRACE(pointer ? "pointer" : "classic");
    fs::remove_all(release);
    if (pointer) {
      write_pointer_release(release, sample_files(), options());
    } else {
      write_classic_release(release, sample_files(), options());
    }
    server.clear_requests();
    // A key made of blanks counts as no key. It must not be taken for a malformed one, which would
    // lead to a different message.
    context(base, "  ");
    auto manifest = fetch();
    ASSERT_FALSE(manifest.ok());
    EXPECT_THAT(manifest.error(), StartsWith("Ключ подписи манифеста не задан"));
    // The refusal comes before the next document is requested: the signature in the classic
    // layout, the manifest itself in the pointer layout.
    EXPECT_EQ(count("/release/game/manifest.sig") + count("/release/game/manifests/1.0.0.json"), 0U);
  }
}

// Without a key a release is taken over https, where the server's certificate vouches for what it
// serves, with one warning line per fetch; plain http stays refused (above), and so does an https
// answer that was redirected to plain http.
TEST_F(ManifestFetch, HttpsReleaseWithoutKeyIsTakenWithOneWarning) {
  const launcher::testing::TestCertificates certs =
      launcher::testing::make_test_certificates({"localhost"}, {"127.0.0.1"});
  // Serves the same folder as the plain server, so one published release can be reached both ways.
  // The redirect at the end of the test depends on that.
  HttpTestServer tls_server(root, certs);
  const std::string tls_base = tls_server.url("/release");
  // Does the work of context(), which has no parameter for a certificate authority. Without ca_pem
  // the client would have no reason to accept the test certificate.
  auto tls_context = [&] {
    fixture = std::make_unique<ContextFixture>((dir / "game").string(), tls_base, (dir / "data").string(),
                                               certs.ca_pem);
    fixture->context->config.server.manifest_public_key = " ";
    fixture->context->backoff = BackoffTiming{0.01, [] { return 0.5; }};
  };
  for (bool pointer : {true, false}) {
    SCOPED_TRACE(pointer ? "pointer" : "classic");
    fs::remove_all(release);
    ReleaseOptions o;
    // Not options(), which would write the address of the plain http server into the release.
    o.server_url = tls_base;
    if (pointer) {
      write_pointer_release(release, sample_files(), o);
    } else {
      write_classic_release(release, sample_files(), o);
    }
    tls_server.clear_requests();
    tls_context();
    auto manifest = fetch();
    ASSERT_TRUE(manifest.ok()) << manifest.error();
    EXPECT_EQ(manifest->files.size(), 2U);
    auto lines = logs();
    // Counted instead of comparing the whole log, because the other lines differ between the two
    // layouts. Exactly one warning is wanted per fetch, however many documents it read.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), unsigned_https_manifest_warning()), 1)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(tls_server.requests_for("/release/game/manifest.sig").size(), 0U);
  }

  // The classic manifest, redirected to the same bytes over plain http: no longer vouched for, and
  // the client does not follow.
  PathFault to_plain;
  // The loop ended with the classic layout, so the release is still on disk and the plain server
  // would deliver it. The fetch can fail only because the client refuses the step down from https.
  to_plain.redirect = server.url("/release/game/manifest.json");
  tls_server.set_fault("/release/game/manifest.json", to_plain);
  tls_server.set_fault("/release/manifest.json", to_plain);
  tls_context();
  auto redirected = fetch();
  ASSERT_FALSE(redirected.ok());
  EXPECT_THAT(redirected.error(), HasSubstr("redirect from https to http refused"));
  // The refusal happens before the new address is contacted: the plain server sees no request at
  // all for the manifest.
  EXPECT_EQ(count("/release/game/manifest.json"), 0U);
}

TEST_F(ManifestFetch, OversizedSignatureIsRefused) {
  write_classic_release(release, sample_files(), options());
  PathFault big;
  big.body = std::string(kSmallDocumentMaxBytes + 1, 'A');
  server.set_fault("/release/game/manifest.sig", big);
  context();
  auto manifest = fetch();
  ASSERT_FALSE(manifest.ok());
  // A remote signature over the cap is reported as too large. For a local folder the same excess
  // counts as a missing signature, as the test of irregular local files shows.
  EXPECT_EQ(manifest.error(), body_too_large_text(base + "/game/manifest.sig", kSmallDocumentMaxBytes));
}

TEST_F(ManifestFetch, ClassicManifestRefusals) {
  struct Case {
    const char* name;
    // Runs before signing, so the manifest passes the signature check and reaches the rule under
    // test. Entries of this layout carry "path", where the file-level one has "relativePath".
    std::function<void(nlohmann::ordered_json&)> edit;
    std::function<void(const std::string&)> check;
  };
  const Case cases[] = {
      {"unreadable", [](nlohmann::ordered_json& m) { m.erase("files"); },
       [](const std::string& e) {
         EXPECT_THAT(e, StartsWith("Ошибка парсинга манифеста: "));
         EXPECT_THAT(e, HasSubstr("files"));
       }},
      {"empty path", [](nlohmann::ordered_json& m) { m["files"][1]["path"] = " "; },
       [](const std::string& e) { EXPECT_EQ(e, "Некорректный путь ' ' в манифесте: путь пустой"); }},
      {"path of another entry's scratch file",
       [](nlohmann::ordered_json& m) { m["files"][1]["path"] = "bin/client.exe.download"; },
       [](const std::string& e) {
         EXPECT_EQ(e,
                   "Некорректный путь 'bin/client.exe.download' в манифесте: имя совпадает с именем временного "
                   "файла загрузки");
       }},
      {"local file override from a remote release",
       [](nlohmann::ordered_json& m) { m["files"][0]["url_override"] = "file:///etc/passwd"; },
       [](const std::string& e) { EXPECT_THAT(e, HasSubstr("url_override")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(release);
    auto o = options();
    o.edit_manifest = c.edit;
    write_classic_release(release, sample_files(), o);
    context();
    auto manifest = fetch();
    ASSERT_FALSE(manifest.ok());
    c.check(manifest.error());
  }
}

// An entry that cannot be verified is the per-file task's to give up; the release itself is taken,
// and a malformed sha256 beside a valid blake3 plays no part.
TEST_F(ManifestFetch, EntriesWithoutAUsableDigestDoNotRefuseTheRelease) {
  for (bool pointer : {true, false}) {
    SCOPED_TRACE(pointer ? "pointer" : "classic");
    fs::remove_all(release);
    auto o = options();
    if (pointer) {
      // Three characters cannot be a BLAKE3 digest, which takes 64 hex digits. The entry keeps the
      // field, so the manifest still parses.
      o.edit_manifest = [](nlohmann::ordered_json& m) { m["files"][0]["hash"] = "abc"; };
      write_pointer_release(release, sample_files(), o);
    } else {
      o.edit_manifest = [](nlohmann::ordered_json& m) {
        m["files"][0].erase("blake3");
        m["files"][0].erase("sha256");
        // This entry keeps its valid blake3, so the broken sha256 must not count against it. The
        // first entry loses both digests and has nothing left to be checked by.
        m["files"][1]["sha256"] = "xyz";
      };
      write_classic_release(release, sample_files(), o);
    }
    context();
    auto manifest = fetch();
    ASSERT_TRUE(manifest.ok()) << manifest.error();
    ASSERT_EQ(manifest->files.size(), 2U);
    EXPECT_FALSE(check_entry_digests(manifest->files[0]).ok());
    EXPECT_TRUE(check_entry_digests(manifest->files[1]).ok());
  }
}

TEST_F(ManifestFetch, LocalFolderSources) {
  auto folder = dir / "local";
  // The folder lies beside the server's root, not below it, so the server could not deliver these
  // files. The empty request list at the end confirms that the fetch read them from disk.
  write_classic_release(folder, sample_files(), options());
  struct Case {
    const char* name;
    std::string source;
  };
  const Case cases[] = {{"folder path", folder.string()}, {"file URL", "file://" + folder.string()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context(c.source);
    auto manifest = fetch();
    ASSERT_TRUE(manifest.ok()) << manifest.error();
    EXPECT_EQ(manifest->files.size(), 2U);
    // A remote classic fetch starts with a line telling where the manifest was received. For a
    // local source that line is absent, and the other two are the same.
    EXPECT_THAT(logs(), ElementsAre("Подпись манифеста проверена", "Манифест: v1.0.0 (2 файлов)"));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ManifestFetch, LocalFolderWithoutKeyIsReadWithAWarning) {
  auto folder = dir / "local";
  auto o = options();
  o.tamper_signature = [](std::string& s) { s = "not a signature"; };  // never read without a key
  write_classic_release(folder, sample_files(), o);
  // The same lack of a key that refuses a release over plain http is accepted for a folder on
  // disk, at the price of a warning in place of the line about the verified signature.
  context(folder.string(), "");
  auto manifest = fetch();
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_THAT(logs(), ElementsAre(unsigned_local_manifest_warning(), "Манифест: v1.0.0 (2 файлов)"));
}

TEST_F(ManifestFetch, LocalFolderFailures) {
  auto folder = dir / "local";
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string expected;
  };
  const Case cases[] = {
      // A local source has no pointer: a pointer layout has no classic manifest to read.
      {"pointer layout", [&] { write_pointer_release(folder, sample_files(), options()); },
       "Ошибка чтения локального манифеста " + (folder / "game" / "manifest.json").string() +
           ": No such file or directory (os error 2)"},
      {"signature missing",
       [&] {
         write_classic_release(folder, sample_files(), options());
         fs::remove(folder / "game" / "manifest.sig");
       },
       "Подпись манифеста (manifest.sig) не найдена, но проверка включена"},
      {"override outside the folder",
       [&] {
         auto o = options();
         // An override that points to a file is not ruled out as such for a local source, but it
         // has to stay within the update folder. The hook runs before signing, so the signature is
         // valid and the location is the only ground for refusal.
         o.edit_manifest = [](nlohmann::ordered_json& m) { m["files"][0]["url_override"] = "/etc/passwd"; };
         write_classic_release(folder, sample_files(), o);
       },
       "Ссылка '/etc/passwd' из манифеста указывает за пределы локальной папки обновлений"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    c.write();
    context(folder.string());
    auto manifest = fetch();
    ASSERT_FALSE(manifest.ok());
    EXPECT_EQ(manifest.error(), c.expected);
  }
  EXPECT_TRUE(server.requests().empty());
}

// A local source's manifest or signature may be named by anything: a FIFO (a read would wait for a
// writer, and the update job with it, past any cancel), a device (a read would fill memory) or a
// file over the cap. Each is refused at once: the manifest with its reason after its path, the
// signature as one that is not there.
TEST_F(ManifestFetch, LocalFilesThatAreNoRegularFileOrOverTheCapAreRefusedAtOnce) {
  const fs::path folder = dir / "local";
  const fs::path manifest = folder / "game" / "manifest.json";
  const fs::path signature = folder / "game" / "manifest.sig";
  auto unreadable = [&](const std::string& reason) {
    return "Ошибка чтения локального манифеста " + manifest.string() + ": " + reason;
  };
  const std::string no_signature = "Подпись манифеста (manifest.sig) не найдена, но проверка включена";
  // ASSERT_EQ returns from this lambda alone. A failed mkfifo marks the test as failed, but the
  // loop goes on to the fetch.
  const std::function<void(const fs::path&)> fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); };
  // A link needs no special rights, unlike a device node, and it makes the check look at the
  // target and not at the name. The device reports a size of 0 though reading it never ends, so a
  // size check alone would let it through.
  const std::function<void(const fs::path&)> device = [](const fs::path& p) { fs::create_symlink("/dev/zero", p); };
  const struct Case {
    const char* name;
    fs::path file;
    std::function<void(const fs::path&)> make;
    std::string error;
  } cases[] = {
      {"manifest: FIFO", manifest, fifo, unreadable("это не обычный файл, а именованный канал")},
      {"manifest: link to a device", manifest, device, unreadable("это не обычный файл, а устройство")},
      {"manifest: one byte over the cap", manifest,
       [](const fs::path& p) {
         write_file(p, "");
         fs::resize_file(p, kManifestMaxBytes + 1);  // sparse: nothing is written
       },
       unreadable("файл больше предела в " + std::to_string(kManifestMaxBytes) + " байт")},
      {"signature: FIFO", signature, fifo, no_signature},
      {"signature: link to a device", signature, device, no_signature},
      {"signature: one byte over the cap", signature,
       [](const fs::path& p) { write_file(p, std::string(kSmallDocumentMaxBytes + 1, ' ')); }, no_signature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    write_classic_release(folder, sample_files(), options());
    // mkfifo and create_symlink both fail when the name exists, so the published file has to go
    // first. The rest of the release stays valid, which leaves the replaced file as the only cause
    // of the error.
    fs::remove(c.file);
    c.make(c.file);
    FifoRelease writer(c.file, std::chrono::seconds(10));
    context(folder.string());
    auto fetched = fetch();
    // Checked before the result, so a fetch that hung on the FIFO is reported as such even if its
    // error text turns out right.
    EXPECT_FALSE(writer.finish()) << "the fetch waited for a writer";
    ASSERT_FALSE(fetched.ok());
    EXPECT_EQ(fetched.error(), c.error);
  }
}

TEST_F(ManifestFetch, SourceErrorsAndAnEarlyCancel) {
  // A source of blanks counts as none. It is refused before it can be taken for a relative folder
  // or a URL.
  context("   ");
  auto manifest = fetch();
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error(), "источник обновлений не указан");

  // A complete release is ready to be served, so the cancel flag set next is the only thing that
  // can stop this second fetch.
  write_classic_release(release, sample_files(), options());
  context().cancel_requested = true;
  manifest = fetch();
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error(), "Операция отменена");
  // Covers both halves of the test: neither the blank source nor the fetch cancelled in advance
  // sent a single request.
  EXPECT_TRUE(server.requests().empty());
}

// A cancel during a long back-off wait ends the fetch promptly, in the pointer's and the classic
// manifest's retries alike.
TEST_F(ManifestFetch, CancelDuringBackoffEndsPromptly) {
  const PathFault unreachable = no_answer();
  for (bool classic : {false, true}) {
    SCOPED_TRACE(classic ? "classic" : "pointer");
    server.clear_faults();
    server.clear_requests();
    if (classic) {
      server.set_fault("/release/game/manifest.json", unreachable);
      server.set_fault("/release/manifest.json", unreachable);
    } else {
      server.set_fault("/release/game/current.json", unreachable);
    }
    auto& ctx = context();
    // Far longer than the limits of 2 s and 10 s below, so the fetch cannot pass by simply sitting
    // out its wait.
    ctx.backoff = BackoffTiming{30.0, [] { return 0.5; }};  // a 30 s wait after the first attempt
    auto result = start(*fixture, fetch_manifest(ctx));
    // Wait until the first attempt is over (the classic one logs its retry before waiting).
    const std::string last_path = classic ? "/release/manifest.json" : "/release/game/current.json";
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (count(last_path) < 1 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
    // The server records the request before the client has followed the redirect and failed to
    // connect. This pause gives it time to reach the wait, so that the cancel lands there and not
    // in the middle of a request.
    std::this_thread::sleep_for(milliseconds(200));
    auto cancelled_at = Clock::now();
    ctx.cancel_requested = true;
    // Waiting with a limit comes before get(), which would block without one if the cancel were
    // ignored.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(Clock::now() - cancelled_at, std::chrono::seconds(2));
    auto manifest = result.get();
    ASSERT_FALSE(manifest.ok());
    EXPECT_EQ(manifest.error(), "Операция отменена");
    // Still the one request from before the cancel: waking from the wait must end the fetch, not
    // start the second attempt early.
    EXPECT_EQ(count(last_path), 1U);
    if (classic) {
      auto lines = logs();
      ASSERT_EQ(lines.size(), 1U);
      EXPECT_THAT(lines[0], ::testing::EndsWith("Попытка 1/5, повтор через 30.0s"));
    }
  }
}

TEST_F(ManifestFetch, HttpGetBodyOutcomes) {
  write_file(root / "doc.bin", "document");
  // Any status that brings no document is a success without a body, not an error, so that callers
  // can move on to the next location. An unusual code shows that this is not reserved for 404.
  PathFault teapot;
  teapot.status = 418;
  server.set_fault("/teapot", teapot);
  auto& ctx = context();
  auto body = start(*fixture, http_get_body(ctx, server.url("/doc.bin"), 100)).get();
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(body.value(), std::optional<std::string>("document"));

  auto none = start(*fixture, http_get_body(ctx, server.url("/teapot"), 100)).get();
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none.value().has_value());

  // "document" has 8 bytes, so it fits the cap of 100 used above and exceeds the 4 allowed here.
  // The same URL therefore gives a body once and an error once.
  auto big = start(*fixture, http_get_body(ctx, server.url("/doc.bin"), 4)).get();
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), body_too_large_text(server.url("/doc.bin"), 4));
  // One request per call, three calls in all: this function neither retries nor writes to the log,
  // and leaves both to its callers.
  EXPECT_EQ(server.requests_for("/doc.bin").size(), 2U);
  EXPECT_EQ(server.requests_for("/teapot").size(), 1U);
  EXPECT_TRUE(logs().empty());
}

}  // namespace
}  // namespace launcher
