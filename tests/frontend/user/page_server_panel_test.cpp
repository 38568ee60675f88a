// The game-server panel: rows, badges, links kept out of the page's navigation, countdowns.
#include "frontend/user/page_fixture.hpp"

namespace launcher::testing {
namespace {

using nlohmann::json;

// Times here are in milliseconds, so kDay comes to 86400000.
constexpr int64_t kSecond = 1000;
constexpr int64_t kDay = 86400 * kSecond;

// An ISO 8601 text (UTC) for a time relative to the fake clock's start.
std::string iso_from_now(int64_t offset_ms) {
  // Integer division drops the part below a second, which the text has no place for.
  time_t seconds = static_cast<time_t>((kFakeClockStartMs + offset_ms) / 1000);
  struct tm utc {};
  // UTC matches the literal Z in the format below. Local time would shift each countdown by the
  // machine's zone offset.
  gmtime_r(&seconds, &utc);
  // The text takes 20 characters and a terminator for a four-digit year, so 32 bytes hold it.
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return out;
}

// Starts each test on a page whose boot record has the server panel switched on. Tests then send
// documents through page->patch and read the resulting elements back with scripts.
class ServerPanelTest : public PageTest {
 protected:
  nlohmann::json record() override {
    json r = basic_boot_record();
    r["serverPanel"] = true;
    return r;
  }
  bool panel_visible() {
    // The computed style counts, so it makes no difference whether a class or an inline style
    // hides the panel.
    return js("return getComputedStyle(document.getElementById('server-panel')).display !== 'none';").get<bool>();
  }
  json countdowns() {
    // Texts come in document order across all rows, and a countdown with no text keeps its place
    // as "". The expected lists below rely on both.
    return js("return Array.from(document.querySelectorAll('.mmorpg-server-row__countdown')).map(e => e.textContent);");
  }
};

TEST_F(ServerPanelTest, LayoutFromTheBootRecord) {
  EXPECT_TRUE(panel_visible());
  // The boot record only reveals the panel. Rows come with a homeHeroServers document, so the
  // stack is still empty.
  EXPECT_EQ(js("return document.getElementById('home-hero-stack').children.length;"), 0);
  json r = basic_boot_record();
  // Booting the same page again with the plain record, without the flag that record() adds, has to
  // hide the panel again.
  page->boot(r);
  EXPECT_FALSE(panel_visible());
  // A document shows the panel even when the record said there is none.
  page->patch({{"homeHeroServers", {{"rows", {{{"display", {{"single_label", "Main"}}}}}}}}});
  EXPECT_TRUE(panel_visible());
  EXPECT_EQ(text_of(".mmorpg-server-row__title"), "Main");
}

TEST_F(ServerPanelTest, RowsAndBadges) {
  // The four entries are a full row, a null, a row with an unknown status and an empty href, and a
  // row with an upper-case status and both kinds of label.
  page->patch({{"homeHeroServers",
                {{"rows",
                  {{{"href", "https://korvex.example/s/1"},
                    {"icon_class", "fa-solid fa-dragon"},
                    {"status", "new"},
                    {"status_label", "NEW"},
                    {"badge_pulse", true},
                    {"display", {{"name", " Aden "}, {"rate", " x50 "}}},
                    {"secondaries",
                     {{{"type", "running_days"}, {"caption", "Running 12 days"}},
                      {{"type", "lang"}, {"text", "RU / EN"}},
                      {{"type", "mystery"}, {"text", "hidden"}},
                      {{"type", "chronicle"}, {"text", "Interlude"}}}}},
                   nullptr,
                   {{"status", "weird"}, {"display", {{"rate", "x5"}}}, {"href", ""}},
                   {{"status", "SOON"}, {"display", {{"single_label", "  Solo  "}, {"name", "ignored"}}}}}}}}});
  // A null entry still takes a panel, so the lists checked below keep one place for each entry.
  EXPECT_EQ(js("return document.querySelectorAll('.home-hero__mmorpg-panel').length;"), 4);
  // Name and rate are trimmed and joined with one space: " Aden " and " x50 " give "Aden x50". A
  // rate alone stands by itself, and single_label wins over name.
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('.mmorpg-server-row__title')).map(e => e.textContent);"),
            json({"Aden x50", "", "x5", "Solo"}));
  EXPECT_EQ(text_of(".mmorpg-server-row__rate"), "x50");
  // The entry of type "mystery" is dropped, while the others keep their order. The running_days
  // entry shows its caption, and the lang and chronicle entries show their text.
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('.home-hero__mmorpg-panel:first-child "
               ".mmorpg-server-row__meta')).map(e => e.textContent);"),
            json({"Running 12 days", "RU / EN", "Interlude"}));
  // Status is matched without regard to case, so "SOON" gives soon, while a missing or unknown one
  // falls back to active. Only the row with badge_pulse gets the pulse class, which carries the
  // status in its name.
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('.mmorpg-server-row__badge')).map(e => e.className);"),
            json({"mmorpg-server-row__badge mmorpg-server-row__badge--new mmorpg-server-row__badge--pulse-new",
                  "mmorpg-server-row__badge mmorpg-server-row__badge--active",
                  "mmorpg-server-row__badge mmorpg-server-row__badge--active",
                  "mmorpg-server-row__badge mmorpg-server-row__badge--soon"}));
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('.mmorpg-server-row__icon i')).map(e => e.className);"),
            json({"fa-solid fa-dragon", "fa-solid fa-server", "fa-solid fa-server", "fa-solid fa-server"}));
  // Every row link stays on the page; the real address is data.
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('a.mmorpg-server-row')).map(a => [a.getAttribute('href'),"
               " a.getAttribute('data-hero-href'), a.classList.contains('server-list-item--link')]);"),
            json({{"#", "https://korvex.example/s/1", true}, {"#", "#", true}, {"#", "", true}, {"#", "#", true}}));
}

TEST_F(ServerPanelTest, RowClicksPostOnlyRealLinks) {
  page->patch({{"homeHeroServers",
                {{"rows", {{{"href", " https://korvex.example/s/1 "}}, {{"display", {{"name", "no href"}}}},
                           {{"href", ""}}, {{"href", "#"}}}}}}});
  // nth-child counts from 1, hence the loop's bounds.
  for (int i = 1; i <= 4; ++i) {
    js("document.querySelector('.home-hero__mmorpg-panel:nth-child(" + std::to_string(i) +
       ") a').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));");
  }
  // Comparing the whole list shows that the missing, empty and "#" addresses sent nothing, and
  // that the real one was sent once, without its outer spaces.
  EXPECT_EQ(page->messages(), (std::vector<json>{{{"cmd", "open_url"}, {"url", "https://korvex.example/s/1"}}}));
  // Following href="#" would add a fragment to the address, so this comparison also catches a
  // click whose default action was left to run.
  EXPECT_EQ(js("return location.href;"), kPageBaseUri);
  // A middle click, a key press and a drag do not leave the page either.
  js("var a = document.querySelector('a.mmorpg-server-row');"
     "a.dispatchEvent(new MouseEvent('auxclick', { button: 1, bubbles: true, cancelable: true }));"
     "a.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));");
  // Listeners run before dispatchEvent returns, so defaultPrevented can be read at once. The event
  // must be cancelable, or preventDefault would have no effect on it.
  EXPECT_EQ(js("var e = new Event('dragstart', { bubbles: true, cancelable: true });"
               "document.querySelector('a.mmorpg-server-row').dispatchEvent(e); return e.defaultPrevented;"),
            true);
  // A navigation may begin only after the script has returned, so the page gets 100 ms to run
  // before its address is read again.
  page->pump(std::chrono::milliseconds(100));
  EXPECT_EQ(js("return location.href;"), kPageBaseUri);
}

TEST_F(ServerPanelTest, ErrorsAndEmptyDocuments) {
  struct Case {
    // Held as json because some cases are not objects: an array and a plain string must also end
    // in the error line.
    json doc;
    std::string expected;
  };
  // The document's own message is used only when it holds text. Empty rows, rows of the wrong type
  // and documents of the wrong type get the standard sentence.
  std::vector<Case> cases = {
      {{{"fetchError", true}, {"message", "Server status is down"}}, "Server status is down"},
      {{{"fetchError", true}, {"message", ""}}, "Server status is unavailable. Will retry later."},
      {{{"rows", json::array()}}, "Server status is unavailable. Will retry later."},
      {{{"rows", "no"}}, "Server status is unavailable. Will retry later."},
      {json::array(), "Server status is unavailable. Will retry later."},
      {"text", "Server status is unavailable. Will retry later."},
  };
  // The cases share one page, so the count of one child also proves that each error replaces the
  // one before it.
  for (const auto& c : cases) {
    page->patch({{"homeHeroServers", c.doc}});
    EXPECT_EQ(text_of("#home-hero-stack .home-hero-fetch-error"), c.expected) << c.doc.dump();
    EXPECT_EQ(js("return document.getElementById('home-hero-stack').children.length;"), 1);
  }
  // null leaves the panel as it was.
  page->patch({{"homeHeroServers", nullptr}});
  EXPECT_EQ(js("return document.getElementById('home-hero-stack').children.length;"), 1);
}

TEST_F(ServerPanelTest, CountdownsRunOnTheClock) {
  // One day, 2 hours, 3 minutes and 4 seconds, or 93784000 ms, which the page shows as "1д
  // 02:03:04".
  const int64_t left = 1 * kDay + 2 * 3600 * kSecond + 3 * 60 * kSecond + 4 * kSecond;
  // The first row has no bonus time of its own and takes the document's, 15 days back; the next
  // multiple of 7 days is 21, leaving 6 days. The third row's bonus_timer is false, so it adds no
  // countdown. That makes six: four secondaries and two bonuses.
  page->patch(
      {{"homeHeroServers",
        {{"bonus_until_iso", iso_from_now(-(14 * kDay + kDay))},
         {"rows",
          {{{"secondaries",
             {{{"type", "starts_at"}, {"caption", "Opens in"}, {"countdown_to_iso", iso_from_now(left)}},
              {{"type", "starts_at"}, {"caption", "Soon"}, {"countdown_to_iso", iso_from_now(59 * kSecond)}},
              {{"type", "starts_at"}, {"caption", "Past"}, {"countdown_to_iso", iso_from_now(-kSecond)}},
              {{"type", "starts_at"}, {"caption", "Bad"}, {"countdown_to_iso", "not a date"}}}},
            {"bonus_timer", true}},
           {{"bonus_timer", true}, {"bonus_until_iso", iso_from_now(-600 * 7 * kDay)}},
           {{"bonus_timer", false}, {"bonus_until_iso", iso_from_now(kDay)}}}}}}});
  // The weekly bonus two weeks and a day ago: six days from now. One 512 weeks back is expired.
  EXPECT_EQ(countdowns(), json({"1д 02:03:04", "00:00:59", "expired", "", "6д 00:00:00", "expired"}));
  EXPECT_EQ(text_of(".mmorpg-server-row__bonus"), "Bonus start: 6д 00:00:00");
  // One second takes the bonus across a day boundary, from 6д 00:00:00 to 5д 23:59:59. Expired and
  // unreadable times stay as they were.
  js("window.__clock.advance(1000);");
  EXPECT_EQ(countdowns(), json({"1д 02:03:03", "00:00:58", "expired", "", "5д 23:59:59", "expired"}));
  // With 59 seconds passed in all, the second countdown is exactly at zero, which already counts
  // as expired and is not shown as 00:00:00.
  js("window.__clock.advance(58000);");
  EXPECT_EQ(countdowns()[1], "expired");
  // A language switch rewrites the texts at once; the letter stays д.
  page->patch({{"setLang", "ru"}});
  // The clock has not moved since the last step, so the new texts cannot come from a tick:
  // 02:03:04 less 59 seconds is 02:02:05.
  EXPECT_EQ(countdowns(), json({"1д 02:02:05", "истекло", "истекло", "", "5д 23:59:01", "истекло"}));
  // A new document stops the old timer.
  page->patch({{"homeHeroServers", {{"rows", {{{"display", {{"name", "plain"}}}}}}}}});
  // The new row has nothing to count down, so a timer still pending here could only belong to the
  // replaced document.
  EXPECT_EQ(js("return window.__clock.timers();"), 0);
}

}  // namespace
}  // namespace launcher::testing
