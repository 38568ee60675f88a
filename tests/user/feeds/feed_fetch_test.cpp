/*
 * Checks how the news and change log addresses are derived from the bundle, and what fetch_feeds
 * and fetch_feed_json return and log for good, broken, oversized and late answers. The servers run
 * locally; faults or files are set up first, then a LogCapture is opened, then the fetch is made,
 * since the log lines are part of the expected result. A failed fetch gives null data or no value,
 * never an exception. Whether it also logs a warning depends on whether an answer had begun to
 * arrive.
 */
#include "user/feeds/feed_fetch.hpp"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/process_runner.hpp"
#include "user/feeds/feed_addresses.hpp"
#include "user/runtime/logging.hpp"

namespace launcher {
namespace {

using testing::HttpTestServer;
using testing::LogCapture;
using testing::PathFault;
using testing::RawTcpServer;
using testing::TempDir;
using testing::write_file;

TEST(FeedAddressesTest, OwnAddressElseBelowTheUpdateBase) {
  struct Case {
    const char* news;
    const char* changelog;
    const char* update;
    const char* news_address;
    const char* changelog_address;
  };
  const Case cases[] = {
      // Blank feed addresses: below the update base, trimmed and without every trailing "/".
      {"", " ", "  https://cdn.example/rel//  ", "https://cdn.example/rel/updater/news.json",
       "https://cdn.example/rel/updater/changelog.json"},
      // An own address is only trimmed: its trailing "/" stays.
      {" https://news.example/feed/ ", "https://log.example/c.json", "https://cdn.example/rel",
       "https://news.example/feed/", "https://log.example/c.json"},
      {"", "", "", "", ""},
      {"", "", " / ", "", ""},
  };
  for (const Case& c : cases) {
    LauncherBundle bundle;
    bundle.news_feed_url = c.news;
    bundle.changelog_feed_url = c.changelog;
    bundle.update_server_url = c.update;
    const FeedAddresses a = feed_addresses(bundle);
    EXPECT_EQ(a.news, c.news_address) << c.update;
    EXPECT_EQ(a.changelog, c.changelog_address) << c.update;
  }
}

class FeedFetchTest : public ::testing::Test {
 protected:
  FeedFetchTest() : server_(dir_.path()) {}

  // The trailing "/" has to be dropped when the address is formed, or the request paths would hold
  // a double slash and miss the faults set for them.
  LauncherBundle bundle_below_server() const {
    LauncherBundle bundle;
    bundle.update_server_url = server_.base_url() + "/rel/";
    return bundle;
  }

  // Declared before server_, whose constructor takes its path; members are built in this order and
  // destroyed in reverse, so the folder outlives the server.
  TempDir dir_;
  HttpTestServer server_;
  asio::thread_pool pool_{1};
};

// The two feeds fail in different ways: news by its HTTP status, the change log by a body that is
// not JSON. The first failure does not keep the second feed from being requested.
TEST_F(FeedFetchTest, FetchesNewsThenChangeLogAndKeepsTheAddressesWhenBothFail) {
  server_.set_fault("/rel/updater/news.json", PathFault{.status = 404});
  server_.set_fault("/rel/updater/changelog.json", PathFault{.body = "<html><body>Not a feed</body></html>"});
  LogCapture log({logging::kGui});

  const FeedDocuments feeds = fetch_feeds(bundle_below_server(), pool_);

  const std::string news = server_.url("/rel/updater/news.json");
  const std::string changelog = server_.url("/rel/updater/changelog.json");
  EXPECT_EQ(feeds.news_url, news);
  EXPECT_EQ(feeds.changelog_url, changelog);
  EXPECT_TRUE(feeds.news_data.is_null());
  EXPECT_TRUE(feeds.changelog_data.is_null());

  // The order of the records shows that the feeds are fetched one after the other: request and
  // warning for news, then the same for the change log. For the JSON failure only the start of the
  // message is compared, because the parser's own detail follows the address.
  const auto records = log.records();
  ASSERT_EQ(records.size(), 4U);
  EXPECT_EQ(records[0].level, spdlog::level::info);
  EXPECT_EQ(records[0].message, "Новости: запрос " + news);
  EXPECT_EQ(records[1].level, spdlog::level::warn);
  EXPECT_EQ(records[1].message, "Новости: " + news + " — HTTP 404 Not Found");
  EXPECT_EQ(records[2].message, "Change log: запрос " + changelog);
  EXPECT_EQ(records[3].level, spdlog::level::warn);
  // The change log's warning names the news as well.
  EXPECT_EQ(records[3].message.rfind("Новости: не удалось разобрать JSON с " + changelog + ": ", 0), 0U)
      << records[3].message;

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].path, "/rel/updater/news.json");
  EXPECT_EQ(requests[1].path, "/rel/updater/changelog.json");
}

// An array and a bare string both pass, so the fetch checks only that the body is JSON and leaves
// its shape to the caller.
TEST_F(FeedFetchTest, AnyJsonDocumentComesBackUnchanged) {
  write_file(dir_ / "news.json", R"([{"title":"Осада замка","date":"2026-12-01"}])");
  write_file(dir_ / "changelog.json", R"("just a string")");
  LauncherBundle bundle;
  bundle.news_feed_url = server_.url("/news.json");
  bundle.changelog_feed_url = server_.url("/changelog.json");
  LogCapture log({logging::kGui});

  const FeedDocuments feeds = fetch_feeds(bundle, pool_);

  EXPECT_EQ(feeds.news_data, nlohmann::json::parse(R"([{"title":"Осада замка","date":"2026-12-01"}])"));
  EXPECT_EQ(feeds.changelog_data, "just a string");
  EXPECT_EQ(log.records().size(), 2U);  // the two request lines only
}

TEST_F(FeedFetchTest, NoAddressesMeansNoRequestAndNoLine) {
  LauncherBundle bundle;
  LogCapture log({logging::kGui});
  const FeedDocuments feeds = fetch_feeds(bundle, pool_);
  EXPECT_EQ(feeds.news_url, "");
  EXPECT_EQ(feeds.changelog_url, "");
  EXPECT_TRUE(feeds.news_data.is_null());
  EXPECT_TRUE(feeds.changelog_data.is_null());
  EXPECT_TRUE(log.records().empty());
}

TEST_F(FeedFetchTest, BodiesOverTheCapAreRefusedLikeBrokenJson) {
  // This body has no end, so the cap must be applied while reading; large.json, at 4194305 bytes,
  // is one byte over.
  server_.set_fault("/endless.json", PathFault{.endless = true});
  write_file(dir_ / "large.json", std::string((4U << 20) + 1, ' '));  // announced length past the cap
  // A new LogCapture in each pass keeps the count at one message per address.
  for (const char* path : {"/endless.json", "/large.json"}) {
    LogCapture log({logging::kGui});
    EXPECT_FALSE(fetch_feed_json(server_.url(path), pool_).has_value()) << path;
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1U) << path;
    EXPECT_NE(messages[0].find("Новости: не удалось разобрать JSON с " + server_.url(path) + ": "), std::string::npos);
    EXPECT_NE(messages[0].find("larger than the limit of 4194304 bytes"), std::string::npos) << messages[0];
  }
  // Exactly the cap is still read.
  write_file(dir_ / "full.json", "\"" + std::string((4U << 20) - 2, 'x') + "\"");
  // Two quotes and 4194302 letters make a JSON string of 4194304 bytes, so the cap itself is
  // allowed.
  EXPECT_TRUE(fetch_feed_json(server_.url("/full.json"), pool_).has_value());
}

// A malformed address, an unsupported scheme and a refused connection all end before any response.
// The request line is missing too, since fetch_feeds writes it and these calls go straight to
// fetch_feed_json.
TEST_F(FeedFetchTest, FailuresBeforeAnAnswerAreSilent) {
  LogCapture log({logging::kGui});
  EXPECT_FALSE(fetch_feed_json("not a url", pool_).has_value());
  EXPECT_FALSE(fetch_feed_json("ftp://127.0.0.1/news.json", pool_).has_value());
  EXPECT_FALSE(fetch_feed_json("http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/n.json", pool_)
                   .has_value());
  EXPECT_TRUE(log.records().empty());
}

// Only the news address is set, so one default time limit is waited out, not two. The lower bound
// sits slightly under eight seconds to allow for timer precision; the upper one only catches a
// hang.
TEST_F(FeedFetchTest, AServerThatNeverAnswersCostsAboutEightSecondsAndNoFurtherLine) {
  RawTcpServer silent(RawTcpServer::Behaviour::Silent);
  LauncherBundle bundle;
  bundle.news_feed_url = silent.base_url() + "/news.json";
  LogCapture log({logging::kGui});

  const auto start = std::chrono::steady_clock::now();
  const FeedDocuments feeds = fetch_feeds(bundle, pool_);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_TRUE(feeds.news_data.is_null());
  EXPECT_GE(elapsed, std::chrono::milliseconds(7900));
  EXPECT_LT(elapsed, std::chrono::seconds(60));
  ASSERT_EQ(log.messages().size(), 1U);
  EXPECT_EQ(log.messages()[0], "Новости: запрос " + bundle.news_feed_url);
}

// The server stops after 5 of the 17 body bytes and stalls for 5000 ms, so the 600 ms limit ends
// the read first. As the answer had already begun, the timeout is logged as a JSON failure, unlike
// with the silent server.
TEST_F(FeedFetchTest, ABodyThatStallsAfterA200IsAJsonWarning) {
  write_file(dir_ / "slow.json", R"({"items":[1,2,3]})");
  server_.set_fault("/slow.json", PathFault{.stall_after = 5, .stall_for = std::chrono::milliseconds(5000)});
  LogCapture log({logging::kGui});
  const FeedFetchOptions quick{.total_timeout = std::chrono::milliseconds(600)};
  EXPECT_FALSE(fetch_feed_json(server_.url("/slow.json"), pool_, quick).has_value());
  ASSERT_EQ(log.messages().size(), 1U);
  EXPECT_NE(log.messages()[0].find("не удалось разобрать JSON"), std::string::npos);
  EXPECT_NE(log.messages()[0].find("timed out"), std::string::npos) << log.messages()[0];
}

}  // namespace
}  // namespace launcher
