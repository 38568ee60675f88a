// The news and change-log columns: document shapes, dates, fingerprints, unread badges, the seen
// observer, the debounced save and its flushes, local storage.
#include <cstdint>
#include <string>

#include "frontend/user/page_fixture.hpp"

namespace launcher::testing {
namespace {

using nlohmann::json;

// 32-bit FNV-1a over UTF-16 code units, written independently of the page's.
std::string fnv1a_units(const std::u16string& text) {
  uint32_t hash = 2166136261u;
  for (char16_t unit : text) {
    // The whole 16-bit unit goes in as one step, not as two bytes. For ASCII that equals the byte
    // hash; from U+0080 upwards the steps differ from those over the UTF-8 bytes.
    hash ^= static_cast<uint32_t>(unit);
    hash *= 16777619u;
  }
  // Eight hex digits plus the terminator. The zero padding keeps the width fixed: a hash of 0x1a
  // prints as 0000001a.
  char out[9];
  std::snprintf(out, sizeof out, "%08x", hash);
  return out;
}

std::string fnv1a_bytes(const std::string& text) {
  uint32_t hash = 2166136261u;
  // The bytes are read as unsigned char because, where plain char is signed, a byte such as 0xF0
  // would be sign-extended and the XOR would also flip the upper 24 bits.
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 16777619u;
  }
  char out[9];
  std::snprintf(out, sizeof out, "%08x", hash);
  return out;
}

// PageTest has already booted the page with the standard record; the tests boot it again with
// their own feeds. Page timers follow a fake clock moved through window.__clock, while pump and
// wait_for let real time pass.
class FeedTest : public PageTest {
 protected:
  // Boots the same loaded page again from a fresh standard record. seen maps fingerprints to
  // markers, such as "n:id:1" to 1. Local storage is left alone and still takes part in the boot.
  void boot_news(const json& news, const std::string& lang = "en", const json& seen = json::object()) {
    json r = basic_boot_record();
    r["newsFeedData"] = news;
    r["langCode"] = lang;
    r["feedSeen"]["news"] = seen;
    page->boot(r);
  }
  json titles() {
    return js("return Array.from(document.querySelectorAll('#news-container .news-header')).map(e => e.textContent);");
  }
  json fingerprints(const std::string& container = "news-container") {
    return js("return Array.from(document.querySelectorAll('#" + container +
              " [data-feed-fpid]')).map(e => decodeURIComponent(e.getAttribute('data-feed-fpid')));");
  }
  // text_of returns "<missing>" for an absent element, so an empty string here means that the
  // badge exists and shows no count.
  std::string badge(const std::string& id = "news-unread-badge") { return text_of("#" + id); }
  // Opens the news column and lets the seen observer see it.
  void open_news_and_observe() {
    click("#news-toggle-btn");
    // The transition runs in real time, which the fake clock does not move, so it has to be waited
    // out before the frames and timers below are advanced.
    page->pump(std::chrono::milliseconds(350));  // the column's width transition
    js("window.__clock.frames(2); window.__clock.advance(400);");
  }
};

TEST_F(FeedTest, NewsShapesByLanguage) {
  json a = {{{"title", "A"}}};
  json b = {{{"title", "B"}}};
  json c = {{{"title", "C"}}};
  struct Case {
    json doc;
    std::string lang;
    json expected;
  };
  // The fallback order depends on the level: for "uk", a top-level object with "ru" and "en" gives
  // the Russian items, but the same pair under "news" gives the English ones. A "news" object with
  // no usable language gives an empty column, even with "items" beside it.
  std::vector<Case> cases = {
      {a, "uk", {"A"}},
      {{{"news", {{"ru", a}}}}, "uk", {"A"}},
      {{{"ru", a}, {"en", b}}, "uk", {"A"}},
      {{{"news", {{"ru", a}, {"en", b}}}}, "uk", {"B"}},
      {{{"news", {{"uk", c}, {"en", b}}}}, "uk", {"C"}},
      {{{"uk", c}, {"news", a}}, "uk", {"C"}},
      {{{"news", a}}, "uk", {"A"}},
      {{{"items", b}}, "uk", {"B"}},
      {{{"news", {{"de", a}}}, {"items", b}}, "uk", json::array()},
      {"just text", "en", json::array()},
  };
  for (const auto& k : cases) {
    // The page is not reloaded between cases, so titles left over from the previous case would
    // fail the ones that expect an empty array.
    boot_news(k.doc, k.lang);
    EXPECT_EQ(titles(), k.expected) << k.doc.dump() << " in " << k.lang;
  }
  boot_news(json::object());
  EXPECT_EQ(text_of("#news-container .feed-empty-title"), "No news found");
}

TEST_F(FeedTest, ChangelogShapesAndBlocks) {
  json r = basic_boot_record();
  r["langCode"] = "ru";
  r["changelogFeedData"] = {{"changelog",
                             {{"en", {{{"title", "E"}}}},
                              {"ru",
                               {{{"date", "2024-03-01"},
                                 {"title", "Патч"},
                                 {"body", " one \r\n\n two\n"},
                                 {"footer", "  team  "}}}}}}};
  page->boot(r);
  EXPECT_EQ(text_of("#changelog-container .changelog-block-title"), "Патч");
  // The body is split at line breaks, each line is trimmed and blank ones are dropped, so " one
  // \r\n\n two\n" gives two list entries.
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#changelog-container .changelog-lines li'))"
               ".map(e => e.textContent);"),
            json({"one", "two"}));
  EXPECT_EQ(text_of("#changelog-container .changelog-footer"), "team");
  EXPECT_EQ(js("return document.querySelector('#changelog-container article.changelog-block') !== null;"), true);
  // In a language without its own array the English one is shown; a plain array serves every language.
  page->patch({{"setLang", "uk"}});
  EXPECT_EQ(text_of("#changelog-container .changelog-block-title"), "E");
}

TEST_F(FeedTest, NewestFirstByThePagesOwnDateRule) {
  // "02.01.24" is read as day, month and two-digit year, 2 January 2024. "soon" gives no date, so
  // that item goes last together with the one that has no date field, both in input order.
  boot_news({{{"title", "undated"}, {"date", "soon"}},
             {{"title", "day"}, {"date", "02.01.24"}},
             {{"title", "next day"}, {"date", "2024-01-03T00:00:00"}},
             {{"title", "overflow"}, {"date", "32.12.2023"}},
             {{"title", "none"}},
             {{"title", "four digits"}, {"date", "1.1.2024"}}});
  // 32.12.2023 carries over to 1 January 2024 and keeps its input order against the equal date.
  EXPECT_EQ(titles(), json({"next day", "day", "overflow", "four digits", "undated", "none"}));
}

TEST_F(FeedTest, NewsItemRendering) {
  // Several field names can supply one text: "name" wins over "title", and a title of 0 is passed
  // over for "subject". The spaces around the link must be gone from the posted address.
  boot_news({{{"name", "Title"}, {"title", "ignored"}, {"description", "first\nsecond & <b>third</b>"},
              {"link", " https://korvex.example/news/1 "}, {"date", "05.06.2025"}},
             {{"title", 0}, {"subject", "Subject"}, {"text", ""}, {"body", "Body"}}});
  EXPECT_EQ(js("return document.querySelector('#news-container .news-text').innerHTML;"),
            "first<br>second &amp; &lt;b&gt;third&lt;/b&gt;");
  EXPECT_EQ(titles(), json({"Title", "Subject"}));
  EXPECT_EQ(js("return document.querySelectorAll('#news-container .news-item-clickable').length;"), 1);
  page->clear_messages();
  // The click lands on the text inside the item, so it must bubble up to whatever handles the
  // item's link.
  click("#news-container .news-item-clickable .news-text");
  EXPECT_EQ(page->messages(), (std::vector<json>{{{"cmd", "open_url"}, {"url", "https://korvex.example/news/1"}}}));
  click("#news-container .news-item:not(.news-item-clickable)");
  EXPECT_EQ(page->messages().size(), 1u);
}

TEST_F(FeedTest, FingerprintsAreFnv1aOverUtf16Units) {
  // ASCII: the same as FNV-1a over the bytes.
  boot_news({{{"date", "2024-01-02"}, {"title", "Hello"}, {"text", "Body"}, {"link", "https://x/"}}});
  // The hashed text is date, title, text and link, joined by newlines.
  std::string ascii = "2024-01-02\nHello\nBody\nhttps://x/";
  EXPECT_EQ(fingerprints(), json({"n:h:" + fnv1a_bytes(ascii)}));
  // Published FNV-1a results pin down the helper itself, so that a mistake shared by helper and
  // page cannot pass.
  EXPECT_EQ(fnv1a_bytes(""), "811c9dc5");
  EXPECT_EQ(fnv1a_bytes("foobar"), "bf9cf968");
  // A character outside the BMP is two units; the byte form would differ.
  boot_news({{{"title", "a\U0001F600b"}}});
  // Missing fields count as empty but keep their separators: an empty date before the first
  // newline, then the title, then empty text and link.
  std::u16string units = u"\n" u"a\U0001F600b" u"\n\n";
  EXPECT_EQ(fingerprints(), json({"n:h:" + fnv1a_units(units)}));
  // The literal is split before "b" because a hex escape takes every hex digit that follows, and
  // \x80b would be one escape.
  EXPECT_NE(fnv1a_units(units), fnv1a_bytes("\na\xF0\x9F\x98\x80" "b\n\n"));
  // The change log hashes date, title, the body's first 1200 units and the footer.
  json r = basic_boot_record();
  r["changelogFeedData"] = {{{"date", "d"}, {"title", "t"}, {"description", std::string(1300, 'x')}, {"footer", "f"}}};
  page->boot(r);
  EXPECT_EQ(fingerprints("changelog-container"),
            json({"c:h:" + fnv1a_bytes("d\nt\n" + std::string(1200, 'x') + "\nf")}));
}

TEST_F(FeedTest, FingerprintIdentity) {
  // A numeric 0 is a valid id and " 42 " is trimmed to 42, while a blank or null id falls back to
  // the hash.
  boot_news({{{"id", 0}, {"title", "zero"}},
             {{"id", "  "}, {"title", "blank"}},
             {{"id", " 42 "}, {"title", "spaced"}},
             {{"id", nullptr}, {"title", "null"}}});
  EXPECT_EQ(fingerprints(), json({"n:id:0", "n:h:" + fnv1a_bytes("\nblank\n\n"), "n:id:42",
                                  "n:h:" + fnv1a_bytes("\nnull\n\n")}));
  // Without an id: the link counts, text after the 800th unit does not.
  std::string long_text(800, 'y');
  // The third text is exactly the 800 units that count in the other two, so only its link can make
  // its fingerprint differ.
  boot_news({{{"text", long_text + "tail one"}, {"link", "L"}},
             {{"text", long_text + "tail two"}, {"link", "L"}},
             {{"text", long_text}, {"link", "M"}}});
  json fps = fingerprints();
  EXPECT_EQ(fps[0], fps[1]);
  EXPECT_NE(fps[0], fps[2]);
}

TEST_F(FeedTest, LoneSurrogatesDoNotBreakTheColumn) {
  // The record is built in the page because a lone surrogate has no valid UTF-8 form to pass
  // through a C++ string. Object.assign makes a copy, so the stored record keeps its own feed.
  js("var r = Object.assign({}, window.__lastBootCfg);"
     "r.newsFeedData = [{ id: 'a\\uD800b', title: 'first' }, { title: 'x\\uDC00', text: 'ok' }, { title: 'third' }];"
     "window.LauncherUI.boot(r);");
  EXPECT_EQ(js("return document.querySelectorAll('#news-container .news-item').length;"), 3);
  json fps = fingerprints();
  ASSERT_EQ(fps.size(), 3u);
  // The id form replaces the lone surrogate (the item carries its id URI-encoded); the hash form
  // hashes the units as they are.
  EXPECT_EQ(fps[0], "n:id:a\xEF\xBF\xBD" "b");
  EXPECT_EQ(fps[1], "n:h:" + fnv1a_units(u"\nx\xDC00\nok\n"));
  EXPECT_NE(fps[1], "n:h:" + fnv1a_units(u"\nx\uFFFD\nok\n"));
  EXPECT_EQ(badge(), "3");
  js("var r = Object.assign({}, window.__lastBootCfg);"
     "r.changelogFeedData = [{ title: '\\uD83D', body: 'b\\uDE00' }];"
     "window.LauncherUI.boot(r);");
  EXPECT_EQ(fingerprints("changelog-container"), json({"c:h:" + fnv1a_units(u"\n\xD83D\nb\xDE00\n")}));
}

TEST_F(FeedTest, BadgeCountsUnseenAndShowsNinetyNinePlus) {
  json items = json::array();
  for (int i = 0; i < 150; ++i) items.push_back({{"id", i}, {"title", "item " + std::to_string(i)}});
  boot_news(items);
  EXPECT_EQ(badge(), "99+");
  EXPECT_EQ(js("return document.getElementById('news-unread-badge').classList.contains('rail-feed-unread-badge--pulse');"),
            true);
  // Marking everything seen hides the badge.
  js("var m = window.__feedSeenMapSingleton; for (var i = 0; i < 150; i++) m.news['n:id:' + i] = 1;"
     "window.LauncherUI.setLang('en');");
  EXPECT_EQ(badge(), "");
  EXPECT_EQ(js("return document.getElementById('news-unread-badge').classList.contains('is-visible');"), false);
  // The boot record's markers count; a repeated fingerprint counts twice.
  boot_news({{{"id", 1}}, {{"id", 2}}, {{"id", 2}}}, "en", {{"n:id:1", 1}});
  // Items 1 and 2 were both marked in the map above, so a count of 2 also shows that a boot
  // replaces the old markers.
  EXPECT_EQ(badge(), "2");
}

TEST_F(FeedTest, LocalStorageOverridesTheBootRecord) {
  js("localStorage.setItem('hfhwlw_kjnouvyt_ysvs_mjzv_z6', JSON.stringify({ news: { 'n:id:1': 0, 'n:id:3': 1 },"
     " changelog: [] }));");
  boot_news({{{"id", 1}}, {{"id", 2}}, {{"id", 3}}}, "en", {{"n:id:1", 1}, {"n:id:2", true}});
  // Stored markers win over the record's: item 1 goes from 1 to 0 and is unseen again, item 2 is
  // seen through the record and item 3 through storage.
  EXPECT_EQ(badge(), "1");
  EXPECT_EQ(js("return window.__feedSeenMapSingleton.news;"), json({{"n:id:1", 0}, {"n:id:2", 1}, {"n:id:3", 1}}));
  // Broken storage is ignored.
  js("localStorage.setItem('hfhwlw_kjnouvyt_ysvs_mjzv_z6', '{not json');");
  boot_news({{{"id", 1}}, {{"id", 2}}}, "en", {{"n:id:1", 1}});
  EXPECT_EQ(badge(), "1");
}

TEST_F(FeedTest, OpeningTheColumnMarksVisibleItemsAndSavesOnceAfterTheWait) {
  boot_news({{{"id", 1}, {"title", "one"}}, {{"id", 2}, {"title", "two"}}});
  EXPECT_EQ(badge(), "2");
  // Closed: nothing is marked, whatever the observer reports.
  page->pump(std::chrono::milliseconds(200));
  js("window.__clock.frames(2); window.__clock.advance(400);");
  EXPECT_EQ(badge(), "2");
  open_news_and_observe();
  // The observer reports in real time, so the badge is polled instead of read at once.
  ASSERT_TRUE(page->wait_for("return document.getElementById('news-unread-badge').textContent === '';"))
      << badge();
  EXPECT_EQ(text_of("#news-toggle-label"), "Hide");
  EXPECT_TRUE(page->messages("feed_seen_save").empty()) << js("return window.__visibilityLog;").dump();
  // Local storage is written as soon as items are marked; only the message to the host waits.
  EXPECT_EQ(js("return JSON.parse(localStorage.getItem('hfhwlw_kjnouvyt_ysvs_mjzv_z6')).news;"),
            json({{"n:id:1", 1}, {"n:id:2", 1}}));
  js("window.__clock.advance(349);");
  EXPECT_TRUE(page->messages("feed_seen_save").empty());
  // Nothing was posted after 349 ms; by 749 ms the two marked items must have produced a single
  // save with the whole map.
  js("window.__clock.advance(400);");
  auto saves = page->messages("feed_seen_save");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0]["payload"], json({{"news", {{"n:id:1", 1}, {"n:id:2", 1}}}, {"changelog", json::object()}}));
  // Opening the change log closes the news.
  click("#changelog-toggle-btn");
  EXPECT_EQ(js("return document.getElementById('news-column-wrap').classList.contains('is-closed');"), true);
  EXPECT_EQ(text_of("#news-toggle-label"), "News");
}

TEST_F(FeedTest, CloseWithinTheWaitPostsExactlyOneSaveBeforeExit) {
  boot_news({{{"id", 1}, {"title", "one"}}});
  open_news_and_observe();
  ASSERT_TRUE(page->wait_for("return document.getElementById('news-unread-badge').textContent === '';"));
  js("window.__clock.advance(100);");
  click("#win-close");
  // Runs well past the wait: if the close had posted the save but left its timer running, a third
  // message would appear.
  js("window.__clock.advance(1000);");
  auto sent = page->messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["cmd"], "feed_seen_save");
  EXPECT_EQ(sent[1], json({{"cmd", "exit"}}));
}

TEST_F(FeedTest, HidingThePagePostsThePendingSave) {
  boot_news({{{"id", 1}, {"title", "one"}}});
  open_news_and_observe();
  ASSERT_TRUE(page->wait_for("return document.getElementById('news-unread-badge').textContent === '';"));
  page->hide();
  ASSERT_TRUE(page->wait_for("return document.visibilityState === 'hidden';"));
  // The fake clock has not moved since the column was observed, so this save can only come from
  // hiding the page.
  EXPECT_EQ(page->messages("feed_seen_save").size(), 1u);
  js("window.__clock.advance(1000);");
  EXPECT_EQ(page->messages("feed_seen_save").size(), 1u);
  page->show();
  // pagehide with nothing pending posts nothing.
  js("window.dispatchEvent(new Event('pagehide'));");
  EXPECT_EQ(page->messages("feed_seen_save").size(), 1u);
}

}  // namespace
}  // namespace launcher::testing
