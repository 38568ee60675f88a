// A feed that the page fetches itself: the page names the feed, the program fetches its address and
// answers with a patch, so that a plain-http feed works under the page's https address.
#include "frontend/user/page_fixture.hpp"
#include "frontend/user/page_program_side.hpp"
#include "support/http_test_server.hpp"

namespace launcher::testing {
namespace {

using nlohmann::json;

json titles(PageTest& t) {
  return t.js("return Array.from(document.querySelectorAll('#news-container .news-header')).map(e => e.textContent);");
}

constexpr const char* kShowsError = "return !!document.querySelector('#news-container .feed-error');";
constexpr const char* kShowsItems = "return document.querySelectorAll('#news-container .news-item').length > 0;";

TEST_F(PageTest, APlainHttpFeedThatFailedAtStartShowsItsItemsOnceItAnswers) {
  TempDir www;
  write_file(www.path() / "news.json", R"({"news":{"en":[{"id":7,"title":"Served later"}]}})");
  HttpTestServer server(www.path());
  server.set_fault("/news.json", PathFault{.status = 503});
  ProgramSide program(*page, {server.url("/news.json"), ""});

  // The start-up fetch failed: the record has the address and no document.
  json r = record();
  r["newsFeedUrl"] = server.url("/news.json");
  page->boot(r);
  EXPECT_EQ(page->messages("fetch_feed"), (std::vector<json>{{{"cmd", "fetch_feed"}, {"feed", "news"}}}));
  ASSERT_TRUE(program.serve_until(kShowsError)) << text_of("#news-container");
  EXPECT_EQ(text_of("#news-container .feed-error-title"), "Load error");
  EXPECT_EQ(server.requests_for("/news.json").size(), 1U);

  // The server answers now; the next language switch fetches again and shows the items.
  server.clear_faults();
  page->patch({{"setLang", "en"}});
  ASSERT_TRUE(program.serve_until(kShowsItems)) << text_of("#news-container");
  EXPECT_EQ(titles(*this), json({"Served later"}));
  EXPECT_EQ(text_of("#news-unread-badge"), "1");
  EXPECT_EQ(server.requests_for("/news.json").size(), 2U);
}

TEST_F(PageTest, TheProgramsFeedAnswerIsTakenOnlyWhileThePageWaitsForIt) {
  json r = record();
  r["newsFeedUrl"] = "http://127.0.0.1:9/news.json";
  page->boot(r);
  EXPECT_EQ(text_of("#news-container .feed-line"), "Loading news...");
  ASSERT_EQ(page->messages("fetch_feed").size(), 1U);
  // A failed fetch shows the error block; the change log, which has no address, is not asked for.
  page->patch({{"feedDocument", {{"feed", "news"}, {"ok", false}}}});
  EXPECT_EQ(text_of("#news-container .feed-error-title"), "Load error");
  // An answer that nobody waits for changes nothing, nor does one for a feed that does not exist.
  page->patch({{"feedDocument", {{"feed", "news"}, {"ok", true}, {"data", {{{"title", "late"}}}}}}});
  page->patch({{"feedDocument", {{"feed", "__proto__"}, {"ok", true}, {"data", json::array()}}}});
  EXPECT_EQ(text_of("#news-container .feed-error-title"), "Load error");
  // A language switch asks again; its answer is rendered in the language shown now.
  page->patch({{"setLang", "ru"}});
  EXPECT_EQ(page->messages("fetch_feed").size(), 2U);
  page->patch({{"feedDocument",
                {{"feed", "news"}, {"ok", true}, {"data", {{"en", {{{"title", "E"}}}}, {"ru", {{{"title", "Р"}}}}}}}}});
  EXPECT_EQ(titles(*this), json({"Р"}));
  // A document booted in the meantime wins over a late answer.
  page->patch({{"setLang", "en"}});
  r["newsFeedData"] = {{{"title", "from the record"}}};
  page->boot(r);
  page->patch({{"feedDocument", {{"feed", "news"}, {"ok", true}, {"data", {{{"title", "late"}}}}}}});
  EXPECT_EQ(titles(*this), json({"from the record"}));
}

}  // namespace
}  // namespace launcher::testing
