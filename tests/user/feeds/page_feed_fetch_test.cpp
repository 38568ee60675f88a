/*
 * Checks the fetching of two named JSON feeds against a local HTTP server: a request by name
 * starts a fetch, and its outcome comes back as a FeedDocument event on a channel. The fixture
 * owns the server, the thread pool and the channel; a test builds a fetcher with make(), calls
 * request() and reads the channel through answer(). request() returns whether it started a fetch,
 * so the tests assert it before they wait for an event.
 */
#include "user/feeds/page_feed_fetch.hpp"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/process_runner.hpp"
#include "user/runtime/logging.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::PathFault;
using testing::TempDir;
using testing::write_file;

class PageFeedFetchTest : public ::testing::Test {
 protected:
  PageFeedFetchTest() : server_(dir_.path()) {
    write_file(dir_.path() / "news.json", R"([{"id":1,"title":"one"}])");
    // This text is valid JSON, so the feed has a document whose value is null.
    write_file(dir_.path() / "changelog.json", "null");
  }

  PageFeedFetch make(FeedAddresses addresses) {
    return PageFeedFetch(std::move(addresses), pool_, channel_.first, options_);
  }
  FeedAddresses both() const { return {server_.url("/news.json"), server_.url("/changelog.json")}; }

  // The next answer, waiting for it a while.
  std::optional<UiEvent::FeedDocument> answer() {
    // Polling gives up after 2000 tries of 5 ms, about ten seconds, so a missing event fails the
    // test instead of hanging it.
    for (int i = 0; i < 2000; ++i) {
      if (auto event = channel_.second.try_receive()) {
        EXPECT_TRUE(event->is<UiEvent::FeedDocument>());
        if (const auto* doc = event->get_if<UiEvent::FeedDocument>()) return *doc;
        return std::nullopt;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no answer";
    return std::nullopt;
  }

  // Declared before server_, so the directory exists when the server is built on it and is removed
  // only after the server is gone.
  TempDir dir_;
  HttpTestServer server_;
  asio::thread_pool pool_{2};
  std::pair<UiEventSender, UiEventReceiver> channel_ = make_ui_event_channel();
  FeedFetchOptions options_;
};

TEST_F(PageFeedFetchTest, FetchesTheConfiguredAddressOfANamedFeed) {
  testing::LogCapture logs({logging::kGui});
  PageFeedFetch fetch = make(both());
  ASSERT_TRUE(fetch.request("news"));
  auto news = answer();
  ASSERT_TRUE(news);
  EXPECT_EQ(news->feed, "news");
  EXPECT_EQ(news->document, nlohmann::json::parse(R"([{"id":1,"title":"one"}])"));
  // A document that is null is a document, not a failure.
  ASSERT_TRUE(fetch.request("changelog"));
  auto changelog = answer();
  ASSERT_TRUE(changelog);
  EXPECT_EQ(changelog->feed, "changelog");
  // The expected value is an engaged optional holding JSON null; an empty optional, the mark of a
  // failed fetch, would not compare equal.
  EXPECT_EQ(changelog->document, std::optional<nlohmann::json>(nlohmann::json()));
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Новости: запрос " + server_.url("/news.json"),
                                                      "Change log: запрос " + server_.url("/changelog.json")}));
}

TEST_F(PageFeedFetchTest, AFailedFetchAnswersWithoutADocument) {
  server_.set_fault("/news.json", PathFault{.status = 503});
  PageFeedFetch fetch = make(both());
  ASSERT_TRUE(fetch.request("news"));
  auto failed = answer();
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->document.has_value());
  // The next request, once the server answers, gets the document.
  server_.clear_faults();
  ASSERT_TRUE(fetch.request("news"));
  auto news = answer();
  ASSERT_TRUE(news);
  EXPECT_TRUE(news->document.has_value());
}

TEST_F(PageFeedFetchTest, NamesOtherThanTheTwoFeedsAndFeedsWithoutAnAddressFetchNothing) {
  // The empty address leaves "changelog" a known name with nothing to fetch.
  PageFeedFetch fetch = make({server_.url("/news.json"), ""});
  for (const char* name : {"changelog", "", "News", "news ", "feed", "/news.json", "http://127.0.0.1:1/news.json"}) {
    EXPECT_FALSE(fetch.request(name)) << name;
  }
  // Nothing signals that no fetch happened, so a stray one gets 100 ms to show itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(channel_.second.try_receive().has_value());
}

TEST_F(PageFeedFetchTest, RequestsWhileAFetchIsUnderWayShareItsAnswer) {
  // The news answer is held back long enough for the requests below to find its fetch under way.
  server_.set_fault("/news.json", PathFault{.delay = 1000ms});
  PageFeedFetch fetch = make(both());
  ASSERT_TRUE(fetch.request("news"));
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(fetch.request("news"));
  // The other feed has its own fetch.
  EXPECT_TRUE(fetch.request("changelog"));
  auto first = answer();
  auto second = answer();
  ASSERT_TRUE(first && second);
  // The two fetches may finish in either order, so the test only requires that the answers belong
  // to different feeds.
  EXPECT_NE(first->feed, second->feed);
  EXPECT_EQ(server_.requests_for("/news.json").size(), 1U);
  EXPECT_FALSE(channel_.second.try_receive().has_value());
  // Once answered, the feed can be asked for again.
  EXPECT_TRUE(fetch.request("news"));
  EXPECT_TRUE(answer());
}

}  // namespace
}  // namespace launcher
