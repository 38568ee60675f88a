/*
 * Drives the launcher's self-update check from a list of sources to its result, and compares the
 * returned offer, the events sent to the window and the log text. The fixture turns the list into
 * a config, spawns the check on its runtime, blocks the test thread on a promise and gathers the
 * results in one Outcome. Sources are loopback servers or temporary folders, which have to be
 * ready before the run starts and stay alive until it returns. Log lines are matched word for word
 * in Russian, so rewording a message in the check means changing the tables here.
 */
#include "user/self_update/self_update_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "platform/update_publication.hpp"
#include "shared/os_error.hpp"
#include "support/current_dir.hpp"
#include "support/fifo_release.hpp"
#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/printers.hpp"
#include "support/process_runner.hpp"
#include "user/runtime/logging.hpp"
#include "user/runtime/runtime.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::closed_loopback_port;
using testing::FifoRelease;
using testing::HttpTestServer;
using testing::LogCapture;
using testing::PathFault;
using testing::RawTcpServer;
using testing::TempDir;
using testing::TestCertificates;
using testing::write_file;

// Has the 64 hex digits of a SHA-256. The check carries it from the document into the offer and
// the log without hashing a launcher: the "executable missing" case is offered with this very
// digest.
constexpr const char* kDigest = "4f2a9c1b0e8d7f6a5b4c3d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e3f2a";

// Made on the first call and kept until the process ends, so the servers and the client options
// draw on one set. With separate sets the client would not know the CA behind the server's
// certificate and the https cases would fail in the handshake.
const TestCertificates& certificates() {
  static const TestCertificates certs = testing::make_test_certificates();
  return certs;
}

// A version document; its "source_base_url" claims a foreign source, which the check must replace.
std::string document(const std::string& version, const std::string& url = "") {
  // An empty url stands for the default launcher: document("1.0.6") in a local folder gives an
  // offer whose url is the folder plus default_launcher(). dump() throws on text that is not
  // UTF-8, so a document with a broken byte has to be written as a raw string instead.
  return nlohmann::json{{"version", version},
                        {"url", url},
                        {"sha256", kDigest},
                        {"changelog", "Изменения " + version},
                        {"source_base_url", "https://elsewhere.example"}}
      .dump();
}

// This system's version document and default launcher below a source.
const std::string& version_document() { return platform::update_publication().version_document; }
const std::string& default_launcher() { return platform::update_publication().default_launcher; }

// A folder that publishes `document_text` (when given) as this system's version document, served over https
// (or plain http).
struct Published {
  // The document is on disk before the server exists, so no request can arrive ahead of it.
  // Without text the folder stays empty; the 404 cases use that and set the answer through a
  // fault.
  explicit Published(std::optional<std::string> document_text, bool tls = true) {
    if (document_text) write_file(dir / version_document(), *document_text);
    server = tls ? std::make_unique<HttpTestServer>(dir.path(), certificates())
                 : std::make_unique<HttpTestServer>(dir.path());
  }
  // Carries no trailing '/': callers add one themselves, either to build the document's address or
  // to hand the check a source that ends in a slash.
  std::string base() const { return server->base_url(); }
  std::string url() const { return base() + "/" + version_document(); }

  // Declared before the server, so it is destroyed after it and the server does not outlive the
  // folder it serves.
  TempDir dir;
  std::unique_ptr<HttpTestServer> server;
};

// What one run produced. The offer is the coroutine's own return value and the events are what
// arrived in the window's channel; they are kept apart so that a test can require both to agree.
struct Outcome {
  std::optional<UpdaterVersionInfo> offer;
  std::vector<UiEvent> events;
  std::vector<std::string> log;  // "<level> <message>"
};

// Tests call run() for the usual client settings, or run_with() when the client options themselves
// are under test. Both return after the check has ended, so an Outcome is complete when a test
// sees it.
class SelfUpdateCheck : public ::testing::Test {
 protected:
  // Runs the check with these sources (the first as update_server_url, the rest as mirrors).
  Outcome run(const std::vector<std::string>& sources, const std::string& current = "1.0.5") {
    http::ClientOptions options = self_update_client_options();
    // Added to the production options so that the loopback servers' certificates verify; TLS
    // checking itself stays on.
    options.extra_ca_pem = certificates().ca_pem;
    // Overrides the environment's proxy settings, which could otherwise send the loopback requests
    // elsewhere and make the results depend on the machine.
    options.proxy = http::ProxySetting::direct();
    // Shorter than the production ten seconds, because the server that stays silent holds the test
    // up for this whole time.
    options.total_timeout = std::chrono::seconds(3);
    return run_with(sources, current, options);
  }

  // Passes the options on untouched, so the caller must supply the test CA and the proxy setting
  // itself if a server is to be reached.
  Outcome run_with(const std::vector<std::string>& sources, const std::string& current,
                   const http::ClientOptions& options) {
    Config config = default_config();
    config.server.update_server_url = sources.empty() ? "" : sources.front();
    // The offset keeps an empty list legal: begin() + 1 would then lie past the end. With {"a",
    // "b", "c"} the server is "a" and the mirrors are "b" and "c"; with {} the server is "" and
    // there are no mirrors.
    config.server.mirrors.assign(sources.begin() + (sources.empty() ? 0 : 1), sources.end());
    // The receiver stays in scope until the check has ended, so here the window counts as open.
    // The case of a closed window builds its own channel.
    auto [sender, receiver] = make_ui_event_channel();

    Outcome outcome;
    // Has to exist before the coroutine starts, or the first lines would be missed. The launcher's
    // target is captured too, so that a line logged under the wrong target shows up and fails the
    // comparison below.
    LogCapture capture({logging::kSelfUpdater, logging::kLauncher});
    // The completion handler holds a reference to this local, so the function must not leave
    // before the handler has run; waiting in get() sees to that.
    std::promise<std::optional<UpdaterVersionInfo>> done;
    auto result = done.get_future();
    // The coroutine runs on the runtime's threads while this one only waits. Config, sender and
    // options live in this frame until get() returns, so they outlast the check.
    asio::co_spawn(runtime_.io(), check_updater_update(config, current, sender, runtime_.blocking(), options),
                   [&done](std::exception_ptr e, std::optional<UpdaterVersionInfo> offer) {
                     // Asio passes a default value along with an exception, here an empty
                     // optional. Without this branch a check that threw would look just like one
                     // that found no update; with it, get() rethrows in the test.
                     if (e) {
                       done.set_exception(e);
                     } else {
                       done.set_value(std::move(offer));
                     }
                   });
    // Events and log are read after this wait, when the coroutine is done; reading them earlier
    // could miss the last ones.
    outcome.offer = result.get();
    outcome.events = receiver.drain();
    for (const auto& r : capture.records()) {
      EXPECT_EQ(r.target, logging::kSelfUpdater) << r.message;
      // spdlog's level names give the "info " and "warning " that start the expected lines in the
      // tables.
      outcome.log.push_back(std::string(spdlog::level::to_string_view(r.level).data()) + " " + r.message);
    }
    return outcome;
  }

  // The offer that reached the window, when exactly one event was sent.
  static std::optional<UpdaterVersionInfo> offered(const Outcome& outcome) {
    if (outcome.events.empty()) return std::nullopt;
    // A non-fatal check, since gtest's ASSERT macros need a function that returns void. A second
    // event is recorded as a failure and the first is still examined.
    EXPECT_EQ(outcome.events.size(), 1u);
    // get_if gives null for another kind of event, so the pointer is tested again before it is
    // used, as the failed expectation does not stop the function.
    const auto* offer = outcome.events.front().get_if<UiEvent::SelfUpdateOffer>();
    EXPECT_NE(offer, nullptr);
    if (offer == nullptr) return std::nullopt;
    return offer->offer;
  }

  // Shared by the runs within one test, such as the cases of a table. gtest builds a new fixture
  // for each test, so no runtime is carried from one to the next.
  Runtime runtime_{2, 4};
};

// The search goes on behind the inserted value, so a value that contains the key cannot loop. For
// "{url} x {url}" and the value "u", the first hit at 0 gives "u x {url}", the search resumes at
// 1, hits at 4 and ends with "u x u". The key must not be empty, as that would match at every
// position.
std::string replaced(std::string text, const std::string& key, const std::string& value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// The two lines that open the log once the client has been built. The second argument is the list
// as it is printed, with brackets, quotes and escapes already in place.
std::vector<std::string> head_lines(const std::string& current, const std::string& sources_text) {
  return {"info Проверка обновления апдейтера: текущая версия " + current,
          "info Источники для проверки обновления: " + sources_text};
}

TEST(SelfUpdateSources, UpdateServerFirstThenMirrorsNotListedYet) {
  ServerConfig server;
  server.update_server_url = "";
  server.mirrors = {"https://b", "https://a", "https://b", "https://a/", "", " https://a"};
  EXPECT_EQ(self_update_sources(server),
            (std::vector<std::string>{"", "https://b", "https://a", "https://a/", " https://a"}));
}

TEST(QuotedListText, QuotesEachTextAndEscapesBackslashesAndQuotes) {
  EXPECT_EQ(quoted_list_text({}), "[]");
  // An empty source must stay visible in the log: no sources print as [], one empty source as
  // [""].
  EXPECT_EQ(quoted_list_text({""}), "[\"\"]");
  EXPECT_EQ(quoted_list_text({"https://a", "C:\\upd", "say \"x\""}),
            "[\"https://a\", \"C:\\\\upd\", \"say \\\"x\\\"\"]");
}

// These are the settings the fixture starts from. With connect and read limits unset, the total is
// what bounds a request, from a slow connection to a trickling body.
TEST(SelfUpdateClientOptions, OnlyATotalTimeOutOfTenSeconds) {
  const http::ClientOptions options = self_update_client_options();
  EXPECT_EQ(options.total_timeout, std::chrono::milliseconds(10'000));
  EXPECT_FALSE(options.connect_timeout);
  EXPECT_FALSE(options.read_timeout);
  EXPECT_EQ(options.proxy, http::ProxySetting::environment());
}

// One remote source per case; {url} is the document's address, {base} the source.
TEST_F(SelfUpdateCheck, OneRemoteSource) {
  // What stands behind the source: the published folder with or without TLS, a port where nobody
  // listens, or a server that stays silent. The last two ignore a case's body and fault.
  enum Server { kHttps, kPlainHttp, kDead, kSilent };
  struct Case {
    const char* name;
    std::string current;
    Server server;
    std::optional<std::string> body;
    std::optional<PathFault> fault;
    std::vector<std::string> log;  // after the two head lines
    bool offered;
    std::string log_prefix_of_last = {};  // the last line only starts with this (error texts of the client)
  };
  const std::string newer = document("1.0.6", "updater/Launcher.exe");
  // Has to stay unparsable, because the table calls error() on the parser's result for it. Taking
  // the text from the parser keeps the expected warning in step with the parser's wording.
  const std::string malformed = R"({"version": "1.0.6", "url": "", "sha256": "x"})";
  // One byte over the limit is the smallest size that must be refused. Blanks are no JSON either,
  // so the expected text matters: it has to name the size and not a syntax error.
  std::string big(kMaxVersionDocumentBytes + 1, ' ');
  PathFault not_found;
  not_found.status = 404;
  // The status alone decides the warning: the expected log equals that of the plain 404, although
  // reading this body to its end would fail.
  PathFault not_found_cut = not_found;  // announces 1000 bytes, sends 10 and closes
  not_found_cut.body = std::string(1000, 'e');
  not_found_cut.cut_after = 10;
  PathFault too_big;
  too_big.body = big;
  PathFault endless;
  // A body without an end can be refused only by counting bytes as they arrive. The expected text
  // is the one for a body that is too large, so the limit has to strike before the time out does.
  endless.endless = true;
  PathFault cut;
  // The document would be a valid, newer one, but ten bytes of it arrive. It must give a warning
  // and no offer, and its failure is logged as a parse error, unlike the request errors of the
  // dead and silent servers.
  cut.body = newer;
  cut.cut_after = 10;
  // In this table a run without an offer ends with the "не требуется" line even after a failure,
  // and a run with one ends with "Предлагаю". Versions are compared piece by piece: 1.0.6 is below
  // 1.1 because 0 < 1 in the second piece. In 1.0.30-rc the last piece is not read as 30, so it
  // ranks below 1.0.29.
  std::vector<Case> cases = {
      {"newer",
       "1.0.5",
       kHttps,
       newer,
       {},
       {"info Проверка обновления: GET {url}", "info Проверка обновления: сервер {url} версия 1.0.6 (текущая 1.0.5)",
        "info Найдено обновление: 1.0.6 > 1.0.5 (источник: {base})",
        std::string("info Предлагаю обновление до версии 1.0.6 (sha256: ") + kDigest + ")"},
       true},
      {"same version",
       "1.0.6",
       kHttps,
       newer,
       {},
       {"info Проверка обновления: GET {url}", "info Проверка обновления: сервер {url} версия 1.0.6 (текущая 1.0.6)",
        "info Обновление не требуется: сервер 1.0.6 <= текущая 1.0.6",
        "info Обновление апдейтера не требуется (версия 1.0.6 актуальна)"},
       false},
      {"older",
       "1.1",
       kHttps,
       newer,
       {},
       {"info Проверка обновления: GET {url}", "info Проверка обновления: сервер {url} версия 1.0.6 (текущая 1.1)",
        "info Обновление не требуется: сервер 1.0.6 <= текущая 1.1",
        "info Обновление апдейтера не требуется (версия 1.1 актуальна)"},
       false},
      {"suffix reads as an older last piece",
       "1.0.29",
       kHttps,
       document("1.0.30-rc"),
       {},
       {"info Проверка обновления: GET {url}",
        "info Проверка обновления: сервер {url} версия 1.0.30-rc (текущая 1.0.29)",
        "info Обновление не требуется: сервер 1.0.30-rc <= текущая 1.0.29",
        "info Обновление апдейтера не требуется (версия 1.0.29 актуальна)"},
       false},
      {"malformed document",
       "1.0.5",
       kHttps,
       malformed,
       {},
       {"info Проверка обновления: GET {url}",
        "warning Проверка обновления: {url} — ошибка парсинга JSON: " + parse_updater_version_info(malformed).error(),
        "info Обновление апдейтера не требуется (версия 1.0.5 актуальна)"},
       false},
      {"not JSON",
       "1.0.5",
       kHttps,
       "<html>",
       {},
       {"info Проверка обновления: GET {url}",
        "warning Проверка обновления: {url} — ошибка парсинга JSON: " + parse_updater_version_info("<html>").error(),
        "info Обновление апдейтера не требуется (версия 1.0.5 актуальна)"},
       false},
      {"404",
       "1.0.5",
       kHttps,
       {},
       not_found,
       {"info Проверка обновления: GET {url}", "warning Проверка обновления: {url} — HTTP 404 Not Found",
        "info Обновление апдейтера не требуется (версия 1.0.5 актуальна)"},
       false},
      {"404 whose body breaks off",
       "1.0.5",
       kHttps,
       {},
       not_found_cut,
       {"info Проверка обновления: GET {url}", "warning Проверка обновления: {url} — HTTP 404 Not Found",
        "info Обновление апдейтера не требуется (версия 1.0.5 актуальна)"},
       false},
      {"document larger than the limit",
       "1.0.5",
       kHttps,
       newer,
       too_big,
       {"info Проверка обновления: GET {url}",
        "warning Проверка обновления: {url} — ошибка парсинга JSON: " +
            http::body_too_large_error("{url}", kMaxVersionDocumentBytes).text(),
        "info Обновление апдейтера не требуется (версия 1.0.5 актуальна)"},
       false},
      {"endless body",
       "1.0.5",
       kHttps,
       newer,
       endless,
       {"info Проверка обновления: GET {url}",
        "warning Проверка обновления: {url} — ошибка парсинга JSON: " +
            http::body_too_large_error("{url}", kMaxVersionDocumentBytes).text(),
        "info Обновление апдейтера не требуется (версия 1.0.5 актуальна)"},
       false},
      {"body cut short",
       "1.0.5",
       kHttps,
       newer,
       cut,
       {"info Проверка обновления: GET {url}", "info Обновление апдейтера не требуется (версия 1.0.5 актуальна)"},
       false,
       "warning Проверка обновления: {url} — ошибка парсинга JSON: "},
      {"dead server",
       "1.0.5",
       kDead,
       {},
       {},
       {"info Проверка обновления: GET {url}", "info Обновление апдейтера не требуется (версия 1.0.5 актуальна)"},
       false,
       "warning Проверка обновления: {url} — ошибка запроса: "},
      {"server that never answers",
       "1.0.5",
       kSilent,
       {},
       {},
       {"info Проверка обновления: GET {url}", "info Обновление апдейтера не требуется (версия 1.0.5 актуальна)"},
       false,
       "warning Проверка обновления: {url} — ошибка запроса: "},
      {"plain http is not offered",
       "1.0.5",
       kPlainHttp,
       newer,
       {},
       {"warning Проверка обновления: {url} — источник без TLS (http), обновление апдейтера с него не предлагается",
        "info Обновление апдейтера не требуется (версия 1.0.5 актуальна)"},
       false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both owners are declared outside the branches below, so whichever server is made lives until
    // the end of the case; inside a branch it would be gone before the check runs.
    std::unique_ptr<Published> published;
    std::unique_ptr<RawTcpServer> silent;
    std::string base;
    if (c.server == kHttps || c.server == kPlainHttp) {
      published = std::make_unique<Published>(c.body, c.server == kHttps);
      // Set before the run, as the check asks for the document once. The key is the request path,
      // hence the leading '/'.
      if (c.fault) published->server->set_fault("/" + version_document(), *c.fault);
      base = published->base();
    } else if (c.server == kDead) {
      // Written as https so that the check really tries to connect; a plain http address would be
      // turned away earlier for lacking TLS.
      base = "https://127.0.0.1:" + std::to_string(closed_loopback_port());
    } else {
      silent = std::make_unique<RawTcpServer>(RawTcpServer::Behaviour::Silent);
      base = "https://127.0.0.1:" + std::to_string(silent->port());
    }
    const std::string url = base + "/" + version_document();

    // The source ends in '/', which the check strips before it builds addresses: the expected GET
    // line has a single slash and the offer names the base without it. The list in the second head
    // line still shows the source as given.
    Outcome outcome = run({base + "/"}, c.current);

    std::vector<std::string> expected = head_lines(c.current, "[\"" + base + "/\"]");
    // Error texts built for the table go through the same replacement: body_too_large_error was
    // given "{url}" as its address, so the real one lands in the right place here.
    for (const auto& line : c.log) expected.push_back(replaced(replaced(line, "{url}", url), "{base}", base));
    if (!c.log_prefix_of_last.empty()) {
      // The client's own error text ends the warning: compare its start, then drop it.
      const std::string prefix = replaced(c.log_prefix_of_last, "{url}", url);
      // The warning stands just before the closing line, so its index is expected.size() - 1. With
      // two head lines and two from the table, expected has 4 entries, the log must have 5, and
      // the warning is at index 3. A wrong size stops the test before that index is used.
      ASSERT_EQ(outcome.log.size(), expected.size() + 1);
      const std::string warning = outcome.log[expected.size() - 1];
      EXPECT_EQ(warning.substr(0, prefix.size()), prefix);
      // Some reason must follow the prefix; a warning with an empty error text fails here.
      EXPECT_GT(warning.size(), prefix.size());
      outcome.log.erase(outcome.log.begin() + static_cast<long>(expected.size()) - 1);
    }
    EXPECT_EQ(outcome.log, expected);

    if (c.offered) {
      // The url is kept as the document wrote it, relative and not joined to the source. The last
      // field is the base that served the document, in place of the foreign one the document
      // claims.
      UpdaterVersionInfo want{"1.0.6", "updater/Launcher.exe", kDigest, "Изменения 1.0.6", base};
      EXPECT_EQ(outcome.offer, want);
      EXPECT_EQ(offered(outcome), want);
    } else {
      EXPECT_FALSE(outcome.offer);
      EXPECT_TRUE(outcome.events.empty());
    }
    if (c.server == kPlainHttp) {
      // A source without TLS has to be turned away before it is contacted, so the server must have
      // seen no request, although it holds a newer document.
      EXPECT_TRUE(published->server->requests().empty());
    }
  }
}

// One local folder per case; {dir} is the folder, {doc} its version document's path.
TEST_F(SelfUpdateCheck, OneLocalSource) {
  struct Case {
    const char* name;
    std::optional<std::string> body;  // none: no document
    std::vector<std::string> files;   // further files below the folder
    std::vector<std::string> log;     // after the two head lines
    // None means that neither an offer nor an event is expected.
    std::optional<std::string> offered_url;
  };
  const std::string malformed = R"({"version": "1.0.6", "url": ""})";
  const std::string escaping = document("1.0.6", "../outside/Launcher.exe");
  std::vector<Case> cases = {
      {"default executable",
       document("1.0.6"),
       {default_launcher()},
       {"info Проверка обновления (локально): {doc}",
        "info Проверка обновления (локально): версия 1.0.6 (текущая 1.0.5)",
        "info Найдено обновление: 1.0.6 > 1.0.5 (источник: {dir})",
        std::string("info Предлагаю обновление до версии 1.0.6 (sha256: ") + kDigest + ")"},
       "{dir}/" + default_launcher()},
      {"executable named by a trimmed relative path",
       document("1.0.6", " bin\\new-launcher "),
       {"bin/new-launcher"},
       {"info Проверка обновления (локально): {doc}",
        "info Проверка обновления (локально): версия 1.0.6 (текущая 1.0.5)",
        "info Найдено обновление: 1.0.6 > 1.0.5 (источник: {dir})",
        std::string("info Предлагаю обновление до версии 1.0.6 (sha256: ") + kDigest + ")"},
       "{dir}/bin/new-launcher"},
      {"executable named by an https reference",
       document("1.0.6", "https://cdn.example/bin/new-launcher?v=2"),
       {"bin/new-launcher"},
       {"info Проверка обновления (локально): {doc}",
        "info Проверка обновления (локально): версия 1.0.6 (текущая 1.0.5)",
        "info Найдено обновление: 1.0.6 > 1.0.5 (источник: {dir})",
        std::string("info Предлагаю обновление до версии 1.0.6 (sha256: ") + kDigest + ")"},
       "{dir}/bin/new-launcher"},
      {"no document",
       {},
       {},
       {"info Проверка обновления (локально): {doc}",
        "warning Проверка обновления: не удалось прочитать {doc}: " + os_error_text(ENOENT),
        "info Обновление апдейтера не требуется (версия 1.0.5 актуальна)"},
       {}},
      {"document not UTF-8",
       std::string("{\"version\": \"1.0.6\xff\"}"),
       {},
       {"info Проверка обновления (локально): {doc}",
        "warning Проверка обновления: не удалось прочитать {doc}: stream did not contain valid UTF-8",
        "info Обновление апдейтера не требуется (версия 1.0.5 актуальна)"},
       {}},
      {"malformed document",
       malformed,
       {},
       {"info Проверка обновления (локально): {doc}",
        "warning Проверка обновления: ошибка парсинга {doc}: " + parse_updater_version_info(malformed).error(),
        "info Обновление апдейтера не требуется (версия 1.0.5 актуальна)"},
       {}},
      // Whether the file is there is for the apply to find out.
      {"executable missing",
       document("1.0.6"),
       {},
       {"info Проверка обновления (локально): {doc}",
        "info Проверка обновления (локально): версия 1.0.6 (текущая 1.0.5)",
        "info Найдено обновление: 1.0.6 > 1.0.5 (источник: {dir})",
        std::string("info Предлагаю обновление до версии 1.0.6 (sha256: ") + kDigest + ")"},
       "{dir}/" + default_launcher()},
      // A place outside the folder ends the whole check: no closing line.
      {"executable outside the folder",
       escaping,
       {"updater/Launcher.exe"},
       {"info Проверка обновления (локально): {doc}",
        "warning Проверка обновления: путь к апдейтеру в {doc} не определён, проверка прекращена: Путь "
        "'../outside/Launcher.exe' выходит за пределы локальной папки обновлений"},
       {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per case, so a launcher or document from an earlier case cannot influence the
    // next.
    TempDir dir;
    if (c.body) write_file(dir / version_document(), *c.body);
    for (const auto& f : c.files) write_file(dir / f, "new launcher");
    const std::string folder = dir.path().string();
    const std::string doc = folder + "/" + version_document();

    Outcome outcome = run({folder});

    std::vector<std::string> expected = head_lines("1.0.5", "[\"" + folder + "\"]");
    for (const auto& line : c.log) expected.push_back(replaced(replaced(line, "{doc}", doc), "{dir}", folder));
    EXPECT_EQ(outcome.log, expected);
    if (c.offered_url) {
      // Unlike the remote offer, this one holds the located path, so whoever takes it must not
      // join it to the folder again.
      UpdaterVersionInfo want{"1.0.6", replaced(*c.offered_url, "{dir}", folder), kDigest, "Изменения 1.0.6", folder};
      EXPECT_EQ(outcome.offer, want);
      EXPECT_EQ(offered(outcome), want);
    } else {
      EXPECT_FALSE(outcome.offer);
      EXPECT_TRUE(outcome.events.empty());
    }
  }
}

TEST_F(SelfUpdateCheck, LocalFolderGivenRelativeOrAsFileUrl) {
  TempDir dir;
  write_file(dir / "upd" / version_document(), document("2.0"));
  write_file(dir / "upd" / default_launcher(), "new launcher");
  // Changes the directory of the whole process. Declared after the folder, it is undone first, so
  // the process is not left standing in a directory that is about to go.
  testing::ScopedCurrentDir cwd(dir.path());

  Outcome relative = run({"upd"});
  ASSERT_TRUE(relative.offer);
  // A relative source stays relative in the offer, so the path holds only as long as the current
  // directory does not change.
  EXPECT_EQ(relative.offer->url, "upd/" + default_launcher());
  EXPECT_EQ(relative.offer->source_base_url, "upd");

  const std::string folder = (dir / "upd").string();
  Outcome file_url = run({"file://" + folder});
  ASSERT_TRUE(file_url.offer);
  EXPECT_EQ(file_url.offer->url, folder + "/" + default_launcher());
  EXPECT_EQ(file_url.offer->source_base_url, folder);
}

// A local source whose document names a place outside its folder ends the whole check where it
// stands: an offer found before it is dropped, and no later source is asked.
TEST_F(SelfUpdateCheck, LocalSourceWithAnEscapingExecutableEndsTheWholeCheck) {
  // The three versions rise in the order earlier, escaping, later is not what decides: 1.0.7,
  // 1.0.9 and 1.0.8 are all newer than the current 1.0.5, so each would be offered if its source
  // stood alone and named a valid place.
  Published earlier(document("1.0.7"));
  Published later(document("1.0.8"));
  TempDir escaping;
  write_file(escaping / version_document(), document("1.0.9", "..\\x\\Launcher.exe"));
  const std::string doc = (escaping / version_document()).string();

  for (bool candidate_first : {true, false}) {
    SCOPED_TRACE(candidate_first ? "after a candidate" : "before any candidate");
    std::vector<std::string> sources = {escaping.path().string(), later.base()};
    // Gives the order earlier, escaping, later. The candidate 1.0.7 is then already found when the
    // check stops.
    if (candidate_first) sources.insert(sources.begin(), earlier.base());
    Outcome outcome = run(sources);

    EXPECT_FALSE(outcome.offer);
    EXPECT_TRUE(outcome.events.empty());
    ASSERT_FALSE(outcome.log.empty());
    // The warning must be the very last line, which shows that nothing was logged after the stop.
    // The path is quoted as the document wrote it, backslashes included.
    EXPECT_EQ(outcome.log.back(),
              "warning Проверка обновления: путь к апдейтеру в " + doc +
                  " не определён, проверка прекращена: Путь '..\\x\\Launcher.exe' выходит за пределы локальной "
                  "папки обновлений");
    // One request in the first round shows that the candidate really was fetched and then dropped,
    // rather than not looked at.
    EXPECT_EQ(std::count(outcome.log.begin(), outcome.log.end(), "info Проверка обновления: GET " + earlier.url()),
              candidate_first ? 1 : 0);
    EXPECT_EQ(std::count(outcome.log.begin(), outcome.log.end(), "info Проверка обновления: GET " + later.url()), 0);
    for (const auto& line : outcome.log) {
      EXPECT_FALSE(line.starts_with("info Предлагаю") || line.starts_with("info Обновление апдейтера")) << line;
    }
  }
}

// A local document's name may stand for a FIFO (a read would wait for a writer, and the controller
// with it), a device (a read would never end) or a file far larger than any document: each is
// warned with its reason at once, and the next source is still asked.
TEST_F(SelfUpdateCheck, LocalDocumentThatIsNoSmallFileIsWarnedAndSkipped) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& doc)> make;
    std::string reason;
  } cases[] = {
      {"one byte over the limit",
       [](const fs::path& doc) {
         std::string text = document("1.0.7");
         // Blanks after a JSON value are still valid JSON, so the document would parse and offer
         // 1.0.7. Its size, one byte over the limit, is the sole reason to refuse it.
         text.resize(kMaxVersionDocumentBytes + 1, ' ');
         write_file(doc, text);
       },
       "файл больше предела в " + std::to_string(kMaxVersionDocumentBytes) + " байт"},
      {"FIFO", [](const fs::path& doc) { ASSERT_EQ(::mkfifo(doc.c_str(), 0644), 0); },
       "это не обычный файл, а именованный канал"},
      {"link to a device", [](const fs::path& doc) { fs::create_symlink("/dev/zero", doc); },
       "это не обычный файл, а устройство"},
  };
  Published later(document("1.0.6"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path doc = dir / version_document();
    // Neither mkfifo nor create_symlink makes missing parent folders, and the document's path may
    // lie deeper than the temporary folder.
    fs::create_directories(doc.parent_path());
    c.make(doc);
    // Made after the FIFO exists and before the check runs. It is there to free a read stuck on
    // the FIFO, which would otherwise leave this thread waiting in run() for good; finish() then
    // reports that it was needed.
    FifoRelease release(doc, std::chrono::seconds(10));

    Outcome outcome = run({dir.path().string(), later.base()});

    EXPECT_FALSE(release.finish()) << "the check waited for a writer";
    // Two head lines, the line naming the local document and its warning: the indexes 2 and 3
    // below need these four.
    ASSERT_GE(outcome.log.size(), 4u);
    EXPECT_EQ(outcome.log[2], "info Проверка обновления (локально): " + doc.string());
    EXPECT_EQ(outcome.log[3], "warning Проверка обновления: не удалось прочитать " + doc.string() + ": " + c.reason);
    ASSERT_TRUE(outcome.offer);
    EXPECT_EQ(outcome.offer->version, "1.0.6");
    EXPECT_EQ(outcome.offer->source_base_url, later.base());
  }
}

// The order 1.0.6, 1.0.8, 1.0.7 covers both steps: the second source replaces the candidate and
// the third, though newer than 1.0.5, does not.
TEST_F(SelfUpdateCheck, NewestOfSeveralNewerOffersWins) {
  Published a(document("1.0.6"));
  Published b(document("1.0.8"));
  Published c(document("1.0.7"));
  Outcome outcome = run({a.base(), b.base(), c.base()});

  ASSERT_TRUE(outcome.offer);
  EXPECT_EQ(outcome.offer->version, "1.0.8");
  EXPECT_EQ(outcome.offer->source_base_url, b.base());
  // offered() also requires a single event, so the window hears of the winner and not of each
  // candidate on the way.
  EXPECT_EQ(offered(outcome), outcome.offer);
  // Every newer document is logged as found, also the one that does not replace the candidate.
  std::vector<std::string> found;
  for (const auto& line : outcome.log) {
    if (line.starts_with("info Найдено обновление: ")) found.push_back(line);
  }
  EXPECT_EQ(found, (std::vector<std::string>{"info Найдено обновление: 1.0.6 > 1.0.5 (источник: " + a.base() + ")",
                                             "info Найдено обновление: 1.0.8 > 1.0.5 (источник: " + b.base() + ")",
                                             "info Найдено обновление: 1.0.7 > 1.0.5 (источник: " + c.base() + ")"}));
}

TEST_F(SelfUpdateCheck, AmongEqualVersionsTheEarliestSourceWins) {
  Published a(document("1.0.6"));
  Published b(document("1.0.6.0"));
  Outcome outcome = run({a.base(), b.base()});
  ASSERT_TRUE(outcome.offer);
  EXPECT_EQ(outcome.offer->source_base_url, a.base());
}

// The sources: update_server_url first (an empty one is a warning), then the mirrors in order, each
// text once; a text that differs only by a trailing '/' is asked again.
TEST_F(SelfUpdateCheck, SourcesAreAskedOnceEachInOrder) {
  Published a(document("1.0.4"));
  Published b(document("1.0.5"));
  // Five texts become four sources: the second b.base() is dropped as a repeat, while a.base() +
  // "/" differs in text and stays. Neither version is above 1.0.5, so no offer interrupts the
  // expected log.
  Outcome outcome = run({"", b.base(), a.base(), b.base(), a.base() + "/"});

  std::vector<std::string> expected =
      head_lines("1.0.5", "[\"\", \"" + b.base() + "\", \"" + a.base() + "\", \"" + a.base() + "/\"]");
  expected.push_back("warning Проверка обновления: некорректный источник '': источник обновлений не указан");
  // The server behind a appears twice because the slash is stripped when addresses are built: both
  // sources lead to the same GET line.
  for (const Published* p : {&b, &a, &a}) {
    const std::string version = p == &a ? "1.0.4" : "1.0.5";
    expected.push_back("info Проверка обновления: GET " + p->url());
    expected.push_back("info Проверка обновления: сервер " + p->url() + " версия " + version + " (текущая 1.0.5)");
    expected.push_back("info Обновление не требуется: сервер " + version + " <= текущая 1.0.5");
  }
  expected.push_back("info Обновление апдейтера не требуется (версия 1.0.5 актуальна)");
  EXPECT_EQ(outcome.log, expected);
  EXPECT_EQ(a.server->requests_for("/" + version_document()).size(), 2u);
  EXPECT_EQ(b.server->requests_for("/" + version_document()).size(), 1u);
  EXPECT_TRUE(outcome.events.empty());
}

TEST_F(SelfUpdateCheck, SourceThatDoesNotClassifyIsWarnedAndSkipped) {
  Published a(document("1.0.6"));
  // The blank in the host makes this an invalid file URL. Only the start of the warning is
  // compared, as the reason that follows comes from the URL parsing.
  Outcome outcome = run({"file://bad host/x", a.base()});
  ASSERT_GE(outcome.log.size(), 3u);
  EXPECT_TRUE(outcome.log[2].starts_with(
      "warning Проверка обновления: некорректный источник 'file://bad host/x': Некорректный file URL источника "
      "обновлений: "))
      << outcome.log[2];
  ASSERT_TRUE(outcome.offer);
  EXPECT_EQ(outcome.offer->source_base_url, a.base());
}

TEST_F(SelfUpdateCheck, ClientThatCannotBeBuiltEndsTheCheckAfterTheFirstLine) {
  Published a(document("1.0.6"));
  http::ClientOptions options = self_update_client_options();
  // A pin whose address is not an IP address makes building the client fail. The check must then
  // return an empty offer instead of throwing, since get() would rethrow in run_with().
  options.address_pins = {http::AddressPin{"example.org", 443, {"not an address"}}};
  Outcome outcome = run_with({a.base()}, "1.0.5", options);
  EXPECT_EQ(outcome.log, (std::vector<std::string>{"info Проверка обновления апдейтера: текущая версия 1.0.5"}));
  EXPECT_FALSE(outcome.offer);
  EXPECT_TRUE(outcome.events.empty());
  EXPECT_TRUE(a.server->requests().empty());
}

// Spawns the check by hand, because run() keeps the receiver alive for the whole check.
TEST_F(SelfUpdateCheck, OfferToAWindowThatIsGoneIsDroppedQuietly) {
  Published a(document("1.0.6"));
  Config config = default_config();
  config.server.update_server_url = a.base();
  config.server.mirrors.clear();
  UiEventSender gone;
  {
    auto channel = make_ui_event_channel();
    // Only the sender is taken out. The receiver goes with the channel at the end of this block,
    // so the window is already closed when the check starts.
    gone = channel.first;
  }
  http::ClientOptions options = self_update_client_options();
  options.extra_ca_pem = certificates().ca_pem;
  options.proxy = http::ProxySetting::direct();
  std::promise<std::optional<UpdaterVersionInfo>> done;
  auto result = done.get_future();
  asio::co_spawn(runtime_.io(), check_updater_update(config, "1.0.5", gone, runtime_.blocking(), options),
                 [&done](std::exception_ptr e, std::optional<UpdaterVersionInfo> offer) {
                   if (e) {
                     done.set_exception(e);
                   } else {
                     done.set_value(std::move(offer));
                   }
                 });
  // Throws if the failed send escaped from the check as an exception. The offer must still be
  // returned: the caller gets it even when nobody is left to show it.
  auto offer = result.get();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, "1.0.6");
}

}  // namespace
}  // namespace launcher
