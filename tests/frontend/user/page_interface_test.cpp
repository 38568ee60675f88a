// The page's frame: patches, the activity line and operation log, the status strip, modals,
// settings, the mirror picker, the window-drag and context-menu rules, translation.
#include "frontend/user/page_fixture.hpp"
#include "user/window/event_pump.hpp"
#include "user/window/recording_page_view.hpp"
#include "user/window/ui_patch.hpp"

namespace launcher::testing {
namespace {

using nlohmann::json;

// If a page field were filled as markup, this would create an image whose failed load runs the
// onerror script and posts "pwned". Filled as text, it comes back from textContent character for
// character, so the same constant serves as input and as expected value.
constexpr const char* kInjection = "<img src=x onerror=\"window.ipc.postMessage('pwned')\">";

// The page writes its log text on a frame, not when the patch arrives, so this steps the page's
// clock by one frame before reading. Reading the element without the step would return the text of
// an earlier render.
std::string log_text(PageTest& t) {
  t.js("window.__clock.frames(1);");
  return t.js("return document.getElementById('log-text').textContent;").get<std::string>();
}

// Sends blocks of log text through the patch route and compares the whole visible log, so a line
// that is wrongly kept fails as surely as one that is wrongly dropped.
TEST_F(PageTest, LogDropsTechnicalLinesAndRepeats) {
  // A line goes when it holds a millisecond count in parentheses, whatever its case or inner
  // spaces and even with words after it; "Took 12 ms" has no parentheses and stays. Web addresses
  // drop the line in either scheme and any letter case. Remaining lines are trimmed, empty ones
  // skipped, and a line equal to the one before it is left out.
  struct Case {
    std::string block;
    std::string expected;
  };
  // Each block is added to a fresh log.
  std::vector<Case> cases = {
      {"Checked files (12 ms)", ""},
      {"Checked files ( 7MS )", ""},
      {"Checked files (12 ms) at last", ""},
      {"Fetched HTTPS://cdn.example/x", ""},
      {"Fetched Http://cdn.example/x", ""},
      {"Took 12 ms", "Took 12 ms"},
      {"  one  \n\n two \r\n", "one\ntwo"},
      {"same\nsame\nother", "same\nother"},
  };
  for (const auto& c : cases) {
    // Booting again empties the log. Without it the repeat rule would compare a block's first line
    // with the last line of the previous case, and the expected texts would pile up.
    page->boot(record());
    page->patch({{"logText", c.block}});
    EXPECT_EQ(log_text(*this), c.expected) << c.block;
  }
  // Three lines: one with an address, one equal to the log's last line: one line is added.
  page->boot(record());
  // The repeat rule reaches across patches. "Started" is the log's last line when the second block
  // comes; the address line is dropped first and so does not stand between the two, which makes
  // the second "Started" a repeat.
  page->patch({{"logText", "Started"}});
  page->patch({{"logText", "Mirror https://cdn2.example/releases\nStarted\nDone"}});
  EXPECT_EQ(log_text(*this), "Started\nDone");
}

TEST_F(PageTest, LogKeepsTheLastTwelveThousandLinesAndRendersOncePerFrame) {
  js("var parts = []; for (var i = 0; i < 12005; i++) parts.push('line ' + i);"
     "window.LauncherUI.applyPatch({ logText: parts.join('\\n') });");
  // Nothing is written before the frame.
  EXPECT_EQ(js("return document.getElementById('log-text').textContent;"), "");
  std::string text = log_text(*this);
  EXPECT_EQ(text.substr(0, 7), "line 5\n");
  // 12000 lines joined by newlines have 11999 separators; a count of 12000 would mean a trailing
  // newline or one line too many.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11999);
  // Collapsing empties the visible text; expanding writes it again at once.
  click("#operation-log-toggle");
  // Only the visible text is emptied. The kept lines must survive the collapse, because the second
  // click has to bring all of them back.
  EXPECT_EQ(js("return document.getElementById('log-text').textContent;"), "");
  EXPECT_EQ(js("return document.getElementById('operation-log-toggle').getAttribute('aria-expanded');"), "false");
  click("#operation-log-toggle");
  // No frame is stepped here, so this also proves that expanding does not wait for one. The page
  // counts UTF-16 units and size() counts bytes; they agree only because the lines are plain
  // ASCII.
  EXPECT_EQ(js("return document.getElementById('log-text').textContent.length;"), text.size());
}

// Checks how the two fields form one line, then how that line reaches the log.
TEST_F(PageTest, ActivityLineJoinsStatusAndFile) {
  struct Case {
    json patch;
    std::string expected;
  };
  // The separator appears only when both parts add something: a status that already includes the
  // file name stands alone, as does either part when the other is empty. Each case sets both
  // fields, so nothing carries over from the case before.
  std::vector<Case> cases = {
      {{{"statusText", "Downloading data/a.pak"}, {"fileLabel", "data/a.pak"}}, "Downloading data/a.pak"},
      {{{"statusText", "Downloading"}, {"fileLabel", "data/a.pak"}}, "Downloading · data/a.pak"},
      {{{"statusText", ""}, {"fileLabel", "data/a.pak"}}, "data/a.pak"},
      {{{"statusText", "  Ready  "}, {"fileLabel", ""}}, "Ready"},
  };
  for (const auto& c : cases) {
    page->patch(c.patch);
    EXPECT_EQ(text_of("#launcher-bottom-activity"), c.expected) << c.patch.dump();
  }
  // While the details panel is open, each new line is copied into the log.
  page->boot(record());
  // This status is patched while the panel is still closed, yet it is expected as the log's first
  // line once the panel is open.
  page->patch({{"statusText", "Checking"}});
  click("#details-panel-toggle");
  page->patch({{"fileLabel", "a.pak"}});
  // The same label again gives the same activity line, and the log must not gain a third entry
  // from it.
  page->patch({{"fileLabel", "a.pak"}});
  EXPECT_EQ(log_text(*this), "Checking\nChecking · a.pak");
}

// Runs the same four events by two routes, one script per event and one script for a whole pump
// tick, and requires equal logs. Merging may save scripts but must not lose the activity lines
// that existed between events.
TEST_F(PageTest, AMergedTickLogsEveryActivityLineAsOnePatchPerEventWould) {
  // Sending and converting both move the events away, so each route needs a newly built list.
  auto events = [] {
    std::vector<UiEvent> out;
    out.push_back(UiEvent::Status{"Checking files"});
    out.push_back(UiEvent::Labels{"a.pak", "1 MB/s  1 MB / 2 MB", ""});
    out.push_back(UiEvent::Status{"Downloading"});
    out.push_back(UiEvent::Labels{"b.pak", "1 MB/s  1 MB / 2 MB", ""});
    return out;
  };
  click("#details-panel-toggle");
  // One state is kept for the whole loop, since the conversion takes it by reference and may need
  // what earlier events left there.
  GuiState per_event;
  for (auto& event : events()) js(*ui_event_to_patch(std::move(event), "en", per_event));
  const std::string one_by_one = log_text(*this);
  // The third line is the one a merge could lose: the new status arrives while the label is still
  // a.pak, and the next event replaces that label at once. Keeping just the last value of each
  // field would yield only "Downloading · b.pak".
  EXPECT_EQ(one_by_one,
            "Checking files\nChecking files \u00B7 a.pak\nDownloading \u00B7 a.pak\nDownloading \u00B7 b.pak");

  page->boot(record());  // empties the log; the panel stays open
  // The comparison below means something only if the second route starts from an empty log, so the
  // test stops here otherwise.
  ASSERT_EQ(log_text(*this), "");
  testing::RecordingPageView view;
  GuiState merged;
  // The state holds a plain pointer to the view, which is declared first and so outlives it.
  merged.webview = &view;
  merged.ui_language = "en";
  auto [sender, receiver] = make_ui_event_channel();
  // All four events are queued before the pump runs, so that a single tick can take them together.
  for (auto& event : events()) ASSERT_TRUE(sender.send(std::move(event)));
  PumpOptions one_tick;
  // An hour is far more than the tick needs. A short budget could end the tick early on a slow
  // machine and split the events over several scripts.
  one_tick.budget = std::chrono::hours(1);
  (void)pump_ui_events(merged, receiver, one_tick);
  // Exactly one script shows that the events were merged; with more, running only the first would
  // compare an incomplete log.
  ASSERT_EQ(view.scripts.size(), 1U);
  // The recording view only stores the script, so it is run in the real page here to see its
  // effect.
  js(view.scripts.front());
  EXPECT_EQ(log_text(*this), one_by_one);
  EXPECT_EQ(text_of("#launcher-bottom-activity"), "Downloading \u00B7 b.pak");
}

TEST_F(PageTest, UpdateRunningTakesOnlyBooleans) {
  // The order is update button hidden and disabled, cancel button hidden and disabled, then
  // full-update button disabled. The arrays compared below depend on it.
  auto state = [&] {
    return js("var u = document.getElementById('update-game-btn'), c = document.getElementById('cancel-download-btn'),"
              " f = document.getElementById('full-update-btn');"
              "return [u.hidden, u.disabled, c.hidden, c.disabled, f.disabled];");
  };
  json idle = {false, false, true, true, false};
  EXPECT_EQ(state(), idle);
  // The string "true" and the number 1 both count as true in JavaScript, so a loose truth test in
  // the page would switch the buttons; the idle state must hold after both.
  page->patch({{"updateRunning", "true"}});
  EXPECT_EQ(state(), idle);
  page->patch({{"updateRunning", 1}});
  EXPECT_EQ(state(), idle);
  page->patch({{"updateRunning", true}});
  EXPECT_EQ(state(), json({true, true, false, false, true}));
  // A running update locks the two update buttons but leaves the play button enabled.
  EXPECT_EQ(js("return document.getElementById('btn-play-game').disabled;"), false);
  page->patch({{"updateRunning", false}});
  EXPECT_EQ(state(), idle);
}

// The main bar keeps the fraction while its label is rounded; the status strip rounds both. So
// 45.6 gives a width of 45.6% above and 46% in the strip.
TEST_F(PageTest, TotalProgressRoundsInBothPlaces) {
  page->patch({{"totalProgress", 45.6}, {"filesCount", "Files: 3 / 9"}});
  EXPECT_EQ(text_of("#progress-percentage"), "46%");
  EXPECT_EQ(width_of("total-overall-progress"), "45.6%");
  EXPECT_EQ(text_of("#status-strip-text"), "46% · Files: 3 / 9");
  EXPECT_EQ(width_of("status-strip-bar-fill"), "46%");
  // Values outside 0 to 100 are clamped: 150 becomes 100% and -3 becomes 0%.
  page->patch({{"totalProgress", 150}, {"fileProgress", -3}});
  EXPECT_EQ(text_of("#progress-percentage"), "100%");
  EXPECT_EQ(width_of("files-progress-bar"), "0%");
}

TEST_F(PageTest, FilesCounterMovesTheFileBar) {
  struct Case {
    std::string text;
    std::string bar_before;
    std::string bar_after;
    std::string label;
  };
  // The bar follows the two numbers: 12 of 40 is 30%. A total of zero gives 0% instead of a
  // division by zero, and 50 of 20 would be 250% but stops at 100%. Text without such a pair
  // leaves the bar alone and is shown as it is.
  std::vector<Case> cases = {
      {"Files: 12 / 40", "77%", "30%", "12 / 40"},
      {"Files: 5/0", "77%", "0%", "5 / 0"},
      {"Files: 50 / 20", "77%", "100%", "50 / 20"},
      {"Preparing", "77%", "77%", "Preparing"},
  };
  for (const auto& c : cases) {
    // The bar is put at 77% before each case, a value none of the counters produces, so "left
    // alone" can be told from "set by the counter".
    page->patch({{"fileProgress", 77}});
    ASSERT_EQ(width_of("files-progress-bar"), c.bar_before);
    page->patch({{"filesCount", c.text}});
    EXPECT_EQ(width_of("files-progress-bar"), c.bar_after) << c.text;
    // This label is rebuilt from the numbers, without the prefix and with even spacing, so "Files:
    // 5/0" reads "5 / 0". The counter checked next keeps the patched text unchanged.
    EXPECT_EQ(text_of("#files-progress-text"), c.label) << c.text;
    EXPECT_EQ(text_of("#downloaded-files-count"), c.text);
  }
}

TEST_F(PageTest, ActiveFilesListRows) {
  page->patch({{"activeFiles",
                {{{"path", "data/a.pak"}, {"size_text", "9 MB"}, {"percent", 12.345}, {"downloaded_text", "1 MB"},
                  {"speed_text", "2 MB/s"}},
                 {{"path", "data/b.pak"}, {"size_text", ""}, {"percent", nullptr}, {"downloaded_text", ""},
                  {"speed_text", ""}}}}});
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#file-list .file-row-path')).map(e => e.textContent);"),
            json({"data/a.pak", "data/b.pak"}));
  // Widths are cut to one decimal, 12.345 to 12.3%, and a null percent counts as 0 rather than
  // producing an invalid width.
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#file-list .file-row-fill')).map(e => e.style.width);"),
            json({"12.3%", "0%"}));
  // The size text is accepted in the record but appears nowhere in the list; -1 means not found.
  EXPECT_EQ(js("return document.getElementById('file-list').textContent.indexOf('9 MB');"), -1);
  // The small line is the downloaded text, " · " and the speed text, whichever of them is empty.
  struct Case {
    std::string downloaded, speed, line;
  };
  const std::vector<Case> lines = {
      {"1 MB", "2 MB/s", "1 MB \u00B7 2 MB/s"},
      {"", "", " \u00B7 "},
      {"", "2 MB/s", " \u00B7 2 MB/s"},
      {"1 MB", "", "1 MB \u00B7 "},
      {" ", "  ", "  \u00B7   "},
  };
  json rows = json::array();
  for (const auto& c : lines) {
    // The rows share one path on purpose or not, and each must still get its own row: the list
    // does not merge entries by path. They also lack a size text, which a row can do without.
    rows.push_back({{"path", "p"}, {"percent", 1}, {"downloaded_text", c.downloaded}, {"speed_text", c.speed}});
  }
  page->patch({{"activeFiles", rows}});
  json expected = json::array();
  for (const auto& c : lines) expected.push_back(c.line);
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#file-list .file-row-meta')).map(e => e.textContent);"),
            expected);
  // An empty array removes the rows, and the hint for the empty list is then carried in an
  // attribute, not as a child element.
  page->patch({{"activeFiles", json::array()}});
  EXPECT_EQ(js("return document.getElementById('file-list').children.length;"), 0);
  EXPECT_EQ(js("return document.getElementById('file-list').getAttribute('data-empty-text');"),
            "Press 'Update game' to check files");
}

TEST_F(PageTest, BottomBarFieldsShowExactlyTheirPatchedText) {
  // What the bar draws for a field: its text and whatever a stylesheet adds before or after it.
  auto drawn = [&](const std::string& id) {
    // textContent does not include text a stylesheet generates, so the computed content of both
    // pseudo-elements is added. "none" and "normal" mean there is none; other content would show
    // up in the result and break the exact comparison.
    return js("var e = document.getElementById('" + id + "');"
              "var extra = function (which) { var c = getComputedStyle(e, which).content;"
              "  return c === 'none' || c === 'normal' ? '' : c; };"
              "return extra('::before') + e.textContent + extra('::after');");
  };
  EXPECT_EQ(drawn("current-speed"), "");
  EXPECT_EQ(drawn("downloaded-meta"), "");
  // The counter has placeholder text until its first patch, unlike the other two fields, which
  // start empty.
  EXPECT_EQ(drawn("downloaded-files-count"), "-- / --");
  page->patch({{"speedLabel", "3 MB/s"}, {"downloadedLabel", "1 MB / 2 MB"}, {"filesCount", "Files: 1 / 2"}});
  EXPECT_EQ(drawn("current-speed"), "3 MB/s");
  EXPECT_EQ(drawn("downloaded-meta"), "1 MB / 2 MB");
  EXPECT_EQ(drawn("downloaded-files-count"), "Files: 1 / 2");
  // Empty texts must really clear the fields. The counter does not fall back to its placeholder.
  page->patch({{"speedLabel", ""}, {"downloadedLabel", ""}, {"filesCount", ""}});
  for (const char* id : {"current-speed", "downloaded-meta", "downloaded-files-count"}) {
    EXPECT_EQ(drawn(id), "") << id;
  }
}

// Puts the markup string into the fields that take outside text, by patch and by boot record, then
// looks for extra images, for the exact text and for a posted message.
TEST_F(PageTest, OutsideTextsNeverBecomeMarkup) {
  page->patch({{"statusText", kInjection}, {"logText", std::string("x ") + kInjection}, {"fileLabel", kInjection},
               {"speedLabel", kInjection}, {"downloadedLabel", kInjection}, {"filesCount", kInjection}});
  page->patch({{"activeFiles", {{{"path", kInjection}, {"percent", 1}, {"downloaded_text", kInjection},
                                 {"speed_text", "1/s"}}}}});
  page->patch({{"modal",
                {{"visible", true},
                 {"title", kInjection},
                 {"message", kInjection},
                 {"hint", kInjection},
                 {"primary", kInjection},
                 {"secondary", kInjection},
                 {"mirrorChoices", {{{"name", kInjection}, {"url", "https://m.example/"}}}}}}});
  json record = basic_boot_record();
  // Two mirrors are needed, because with a single one the picker button is hidden.
  record["updateMirrors"] = {{{"name", kInjection}, {"url", "https://a.example/"}},
                             {{"name", "B"}, {"url", "https://b.example/"}}};
  record["projectTitle"] = kInjection;
  record["versionText"] = kInjection;
  record["serverPanel"] = true;
  record["newsFeedData"] = {{{"title", kInjection}, {"text", kInjection}, {"date", kInjection}, {"link", kInjection}}};
  record["changelogFeedData"] = {{{"title", kInjection}, {"body", kInjection}, {"footer", kInjection}}};
  // The activity list and the modal were patched before this boot and are read after it, so the
  // checks below also rely on a boot leaving them in place.
  page->boot(record);
  page->patch({{"homeHeroServers",
                {{"rows",
                  {{{"display", {{"name", kInjection}, {"rate", kInjection}}},
                    {"status_label", kInjection},
                    {"icon_class", kInjection},
                    {"href", kInjection},
                    {"secondaries", {{{"type", "lang"}, {"text", kInjection}}}}}}}}}});
  click("#mirror-server-btn");
  // A failed image load reports its error later, not during the patch. Checking the messages at
  // once could pass before the handler had a chance to run.
  page->pump(std::chrono::milliseconds(200));
  // The two excluded images belong to the page itself; one more would have come from the injected
  // text.
  EXPECT_EQ(js("return document.querySelectorAll('img:not(#launcher-bg-img):not(#launcher-logo-img)').length;"), 0);
  EXPECT_EQ(text_of("#app-modal-message"), kInjection);
  EXPECT_EQ(text_of("#app-modal-mirror-extra .mirror-picker-btn:not(.is-auto)"), kInjection);
  EXPECT_EQ(text_of("#mirror-picker-list .mirror-picker-btn:not(.is-auto)"), kInjection);
  EXPECT_EQ(text_of("#file-list .file-row-path"), kInjection);
  EXPECT_EQ(text_of("#project-title"), kInjection);
  EXPECT_EQ(text_of("#news-container .news-header"), kInjection);
  EXPECT_EQ(text_of("#news-container .news-text"), kInjection);
  EXPECT_EQ(text_of("#changelog-container .changelog-block-title"), kInjection);
  // A server row's title is the name and the rate joined by a space, hence the string twice.
  EXPECT_EQ(text_of(".mmorpg-server-row__title"), std::string(kInjection) + " " + kInjection);
  EXPECT_EQ(text_of(".mmorpg-server-row__badge"), kInjection);
  EXPECT_EQ(text_of(".mmorpg-server-row__meta"), kInjection);
  EXPECT_TRUE(page->messages("pwned").empty());
  // The payload is a bare word and not a JSON command, so the raw strings are searched as well as
  // the harness's messages.
  EXPECT_EQ(js("return window.__ipcLog.filter(m => m.indexOf('pwned') >= 0).length;"), 0);
}

TEST_F(PageTest, TranslationFillsPlaceholdersLiterally) {
  json record = basic_boot_record();
  record["langCatalog"]["en"]["probe"] = "Error: {error} ({error})";
  page->boot(record);
  // In a JavaScript replacement string $&, $1 and $$ have special meanings. The value must come
  // through literally, and both occurrences of the placeholder must be filled.
  EXPECT_EQ(js("return window.__i18n.t('probe', { error: '$&-$1-$$' });"), "Error: $&-$1-$$ ($&-$1-$$)");
  EXPECT_EQ(js("return window.__i18n.t('missingKey');"), "missingKey");
  // An empty text counts as missing and falls back to English, then to the key.
  record["langCatalog"]["ru"]["launcherPlay"] = "";
  record["langCode"] = "ru";
  page->boot(record);
  EXPECT_EQ(text_of("#btn-play-game .btn-label"), "Play");
}

TEST_F(PageTest, BootWithoutCatalogueShowsKeys) {
  json record = basic_boot_record();
  record.erase("langCatalog");
  page->boot(record);
  // With no catalogue at all the lookup ends at the key itself, so the page still boots and shows
  // readable names.
  EXPECT_EQ(text_of(".accountLink .btn-label"), "myAccount");
  EXPECT_EQ(text_of("#btn-play-game .btn-label"), "launcherPlay");
  EXPECT_EQ(text_of("#update-game-btn .btn-label"), "startUpdateGame");
  EXPECT_EQ(js("return document.getElementById('settings-btn-launcher').title;"), "settings");
  // A language the catalogue lacks uses the English pack.
  record = basic_boot_record();
  record["langCode"] = "zz";
  page->boot(record);
  EXPECT_EQ(text_of("#btn-play-game .btn-label"), "Play");
  // The header shows the requested code in capitals even though the labels come from the English
  // pack.
  EXPECT_EQ(text_of("#lang-dropdown-current"), "ZZ");
}

TEST_F(PageTest, RussianBootTranslatesLabelsAndKeepsIcons) {
  json record = basic_boot_record();
  record["langCode"] = "ru";
  page->boot(record);
  EXPECT_EQ(text_of("#btn-play-game .btn-label"), "Играть");
  EXPECT_EQ(text_of(".accountLink .btn-label"), "Личный кабинет");
  // Translation must replace only the label's text; writing to the whole link would wipe out the
  // icon beside it.
  EXPECT_EQ(js("return document.querySelectorAll('.accountLink .ico i.fa-user').length;"), 1);
  EXPECT_EQ(text_of("#lang-dropdown-current"), "RU");
  EXPECT_EQ(js("return document.documentElement.lang;"), "ru");
  EXPECT_EQ(js("return document.querySelector('.lang-dropdown-option.active').dataset.lang;"), "ru");
  // Switching by patch re-renders the labels and the header.
  page->patch({{"setLang", "uk"}, {"syncHeaderLang", "uk"}});
  EXPECT_EQ(text_of("#btn-play-game .btn-label"), "Грати");
  // The header text is not always the code in capitals: "uk" is shown as "UA".
  EXPECT_EQ(text_of("#lang-dropdown-current"), "UA");
}

TEST_F(PageTest, LinkButtonsFollowTheRecord) {
  json record = basic_boot_record();
  // A text of only spaces and a null both count as no link and hide the button.
  record["urls"]["forum"] = "   ";
  record["urls"]["donate"] = nullptr;
  page->boot(record);
  EXPECT_EQ(js("return [document.querySelector('.forumLink').hidden, document.querySelector('.donateLink').hidden,"
               " document.querySelector('.accountLink').hidden];"),
            json({true, true, false}));
  // The click lands on the label inside the link, so it must bubble up to the element that handles
  // it.
  click(".accountLink .btn-label");
  click("#social-discord");
  auto sent = page->messages("open_url");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["url"], "https://korvex.example/ru/login");
  EXPECT_EQ(sent[1]["url"], "https://discord.gg/korvex");
}

TEST_F(PageTest, ButtonsPostTheirCommands) {
  struct Case {
    std::string selector;
    json message;
  };
  // Four ways of dismissing the application modal (secondary button, close button, overlay) are
  // compared with the same command, so the receiver need not tell them apart.
  std::vector<Case> cases = {
      {"#win-minimize", {{"cmd", "minimize"}}},
      {"#win-close", {{"cmd", "exit"}}},
      {"#full-update-btn", {{"cmd", "start_check"}, {"full_scan", true}}},
      {"#update-game-btn", {{"cmd", "start_check"}, {"full_scan", false}}},
      {"#btn-play-game", {{"cmd", "start_game"}}},
      {"#settings-btn-launcher", {{"cmd", "open_settings"}}},
      {"#settings-modal-close", {{"cmd", "close_settings"}}},
      {"#settings-cancel-btn", {{"cmd", "close_settings"}}},
      {"#app-modal-primary", {{"cmd", "modal_primary"}}},
      {"#app-modal-secondary", {{"cmd", "modal_secondary"}}},
      {"#app-modal-close", {{"cmd", "modal_secondary"}}},
      {"#app-modal-overlay", {{"cmd", "modal_secondary"}}},
      {".lang-dropdown-option[data-lang='uk']", {{"cmd", "set_language"}, {"code", "uk"}}},
  };
  for (const auto& c : cases) {
    // Clearing before each click lets the comparison cover the full message list, which also
    // catches a control that posts twice.
    page->clear_messages();
    click(c.selector);
    EXPECT_EQ(page->messages(), (std::vector<json>{c.message})) << c.selector;
  }
  // The cancel button is disabled while idle, and a click on a disabled button does nothing, so
  // the update has to be running first.
  page->patch({{"updateRunning", true}});
  page->clear_messages();
  click("#cancel-download-btn");
  EXPECT_EQ(page->messages(), (std::vector<json>{{{"cmd", "cancel_update"}}}));
}

TEST_F(PageTest, SettingsModalFollowsPatchesAndSaves) {
  // The values are chosen to be visible in the save message: 7 downloads, cache off and "ru" must
  // all come back from the form.
  page->patch({{"settings", {{"visible", true}, {"maxDownloads", 7}, {"cacheEnabled", false}, {"langCode", "ru"}}}});
  EXPECT_EQ(js("return document.getElementById('settings-modal').hidden;"), false);
  EXPECT_EQ(js("return document.getElementById('setting-max-concurrent-downloads').value;"), "7");
  EXPECT_EQ(text_of("#lang-dropdown-current"), "RU");
  click("#settings-save-btn");
  EXPECT_EQ(page->messages(),
            (std::vector<json>{{{"cmd", "save_settings"}, {"max_parallel_downloads", 7}, {"cache_in_appdata", false},
                               {"language", "ru"}}}));
  page->clear_messages();
  // An emptied number field is sent as null, so the receiver can tell "no value" from zero.
  js("document.getElementById('setting-max-concurrent-downloads').value = '';");
  click("#settings-save-btn");
  auto sent = page->messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0]["max_parallel_downloads"].is_null());
  // The cache link inside the checkbox's label opens the folder and leaves the box as it was.
  page->clear_messages();
  // A click inside a label normally toggles its checkbox; the link has to prevent that while still
  // posting its command.
  click("#open-appdata-archive-link");
  EXPECT_EQ(page->messages(), (std::vector<json>{{{"cmd", "open_cache_folder"}}}));
  EXPECT_EQ(js("return document.getElementById('setting-archive-in-appdata').checked;"), false);
  // Changing the select only moves the header trigger.
  js("var s = document.getElementById('lang-switcher'); s.value = 'uk'; s.dispatchEvent(new Event('change'));");
  EXPECT_EQ(text_of("#lang-dropdown-current"), "UA");
  // The page's own language is still English although the header has shown two others; choosing a
  // language in the form does not translate the page.
  EXPECT_EQ(js("return window.__i18n.code;"), "en");
  page->patch({{"settings", {{"visible", false}}}});
  EXPECT_EQ(js("return document.getElementById('settings-modal').hidden;"), true);
}

TEST_F(PageTest, ApplicationModalButtonsAndMirrorChoices) {
  // With neither button given, the primary falls back to "OK" and the secondary is hidden.
  page->patch({{"modal", {{"visible", true}, {"title", "T"}, {"message", "line 1\nline 2"}}}});
  EXPECT_EQ(js("return document.getElementById('app-modal').hidden;"), false);
  EXPECT_EQ(text_of("#app-modal-primary"), "OK");
  EXPECT_EQ(js("return document.getElementById('app-modal-secondary').hidden;"), true);
  // Without this style the newline in the message would be drawn as a space.
  EXPECT_EQ(js("return getComputedStyle(document.getElementById('app-modal-message')).whiteSpace;"), "pre-line");
  page->patch({{"modal",
                {{"visible", true},
                 {"title", "Update data not found"},
                 {"message", "m"},
                 {"hint", ""},
                 {"primary", "OK"},
                 {"secondary", nullptr},
                 {"mirrorChoices",
                  {{{"name", " Server EU "}, {"url", " https://eu.example/ "}},
                   {{"name", ""}, {"url", "https://ru.example/"}},
                   {{"name", "Blank"}, {"url", "  "}}}},
                 {"autoMirrorLabel", "ignored"}}}});
  // The automatic choice comes first and uses the page's own text, not the label in the patch.
  // Names are trimmed, an empty name falls back to the address, and the entry with a blank address
  // is skipped.
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#app-modal-mirror-extra button')).map(b => b.textContent);"),
            json({"Auto (fastest server)", "Server EU", "https://ru.example/"}));
  click("#app-modal-mirror-extra button:nth-child(2)");
  // Choosing a mirror posts two commands in this order: the trimmed address with a request to
  // check again, then the dismissal of the modal.
  EXPECT_EQ(page->messages(),
            (std::vector<json>{{{"cmd", "set_update_server"}, {"url", "https://eu.example/"}, {"rerun_check", true}},
                               {{"cmd", "modal_secondary"}}}));
  page->clear_messages();
  click("#app-modal-mirror-extra button.is-auto");
  // An empty address stands for the automatic choice.
  EXPECT_EQ(page->messages()[0], json({{"cmd", "set_update_server"}, {"url", ""}, {"rerun_check", true}}));
  // Hiding the modal also removes its mirror buttons, so they cannot reappear in a later modal.
  page->patch({{"modal", {{"visible", false}}}});
  EXPECT_EQ(js("return [document.getElementById('app-modal').hidden,"
               " document.getElementById('app-modal-mirror-extra').children.length];"),
            json({true, 0}));
}

TEST_F(PageTest, MirrorPicker) {
  EXPECT_EQ(js("return document.getElementById('mirror-server-btn').hidden;"), false);
  click("#mirror-server-btn");
  EXPECT_EQ(js("return document.getElementById('mirror-picker-modal').hidden;"), false);
  EXPECT_EQ(text_of("#mirror-picker-title"), "Download server");
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#mirror-picker-list button')).map(b => b.textContent);"),
            json({"Auto (fastest server)", "Server EU", "Server RU"}));
  click("#mirror-picker-list button:nth-child(3)");
  // Unlike the choice inside the application modal, this one asks for no new check, and the page
  // closes the picker itself.
  EXPECT_EQ(page->messages(), (std::vector<json>{{{"cmd", "set_update_server"},
                                                 {"url", "https://cdn2.korvex.example/releases/main"},
                                                 {"rerun_check", false}}}));
  EXPECT_EQ(js("return document.getElementById('mirror-picker-modal').hidden;"), true);
  // One mirror, or the flag off: no button.
  json record = basic_boot_record();
  record["updateMirrors"].erase(1);
  page->boot(record);
  EXPECT_EQ(js("return document.getElementById('mirror-server-btn').hidden;"), true);
  record = basic_boot_record();
  record["showMirrorPicker"] = false;
  page->boot(record);
  EXPECT_EQ(js("return document.getElementById('mirror-server-btn').hidden;"), true);
  // The button is hidden at this point, yet the patch still updates the stored addresses, and an
  // empty one is kept as an empty string.
  page->patch({{"mirrorActiveUrl", "https://a/"}, {"mirrorPreferredUrl", ""}});
  EXPECT_EQ(js("return [window.__mirrorBoot.mirrorActiveUrl, window.__mirrorBoot.mirrorPreferredUrl];"),
            json({"https://a/", ""}));
}

TEST_F(PageTest, WindowDragRule) {
  struct Case {
    std::string selector;
    int button;
    bool drags;
  };
  // Only the primary button, number 0, starts a drag, and only from bare areas of the frame. A
  // press on an element inside a control, such as a link's label, counts as a press on that
  // control.
  std::vector<Case> cases = {
      {"#project-title", 0, true},
      {".launcher-header", 0, true},
      {".launcher-centre", 0, true},
      {"#project-title", 2, false},
      {"#project-title", 1, false},
      {".accountLink .btn-label", 0, false},
      {"#lang-dropdown-current", 0, false},
      {".bottom-bar", 0, false},
      {"#news-container", 0, false},
      {".fixed-bottom-actions", 0, false},
      {"#server-panel", 0, false},
      {"#app-modal .modal-dialog", 0, false},
  };
  for (const auto& c : cases) {
    page->clear_messages();
    // The event has to bubble so that a handler higher up in the page can see it and judge the
    // pressed element.
    js("document.querySelector(" + json(c.selector).dump() +
       ").dispatchEvent(new MouseEvent('mousedown', { button: " + std::to_string(c.button) +
       ", bubbles: true, cancelable: true }));");
    EXPECT_EQ(page->messages("start_drag").size(), c.drags ? 1u : 0u) << c.selector << " button " << c.button;
  }
  // Inside the open details panel nothing drags; the same spot drags while it is closed.
  const std::string press =
      "document.querySelector('.details-head h3').dispatchEvent(new MouseEvent('mousedown', { button: 0, bubbles: true }));";
  page->clear_messages();
  js(press);
  EXPECT_EQ(page->messages("start_drag").size(), 1u);
  // Only the panel's state changes between the two presses, so the differing result must come from
  // it.
  click("#details-panel-toggle");
  page->clear_messages();
  js(press);
  EXPECT_TRUE(page->messages("start_drag").empty());
}

TEST_F(PageTest, ContextMenuRule) {
  struct Case {
    std::string selector;
    bool suppressed;
  };
  // The menu stays available on the log text and on form fields and is suppressed on the rest of
  // the listed elements.
  std::vector<Case> cases = {
      {"#project-title", true},
      {".news-item, #news-container", true},
      {"#launcher-bottom-activity", true},
      {"pre#log-text", false},
      {"#setting-max-concurrent-downloads", false},
      {"#lang-switcher", false},
  };
  for (const auto& c : cases) {
    // The event must be cancelable; otherwise defaultPrevented would stay false even if the page
    // suppressed the menu.
    auto prevented = js("var e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });"
                        "document.querySelector(" + json(c.selector).dump() + ").dispatchEvent(e);"
                        "return e.defaultPrevented;");
    EXPECT_EQ(prevented, c.suppressed) << c.selector;
  }
}

TEST_F(PageTest, DetailsPanelAndLanguageDropdown) {
  click("#details-panel-toggle");
  // Opening is recorded on the container, the panel and the toggle, and the accessibility
  // attributes must change along with the classes.
  EXPECT_EQ(js("return [document.querySelector('.launcher-container').classList.contains('details-expanded'),"
               " document.getElementById('details-panel').classList.contains('is-open'),"
               " document.getElementById('details-panel-toggle').getAttribute('aria-expanded'),"
               " document.getElementById('details-panel').getAttribute('aria-hidden')];"),
            json({true, true, "true", "false"}));
  click("#details-panel-close");
  EXPECT_EQ(js("return document.getElementById('details-panel').classList.contains('is-open');"), false);
  // Any other click closes the open language menu, also on controls that keep their click to themselves.
  json r = record();
  // The link makes the news item clickable and the server panel setting allows the row patched
  // below, so that both selectors in the loop find an element.
  r["newsFeedData"] = {{{"title", "T"}, {"link", "https://korvex.example/n"}}};
  r["serverPanel"] = true;
  page->boot(r);
  page->patch({{"homeHeroServers", {{"rows", {{{"href", "#"}, {"display", {{"single_label", "S"}}}}}}}}});
  const std::string open_menu = "return document.getElementById('header-lang-dropdown').classList.contains('open');";
  for (const char* selector : {"#project-title", "#mirror-server-btn", "#news-container .news-item-clickable",
                               ".mmorpg-server-row", "#lang-dropdown-panel .lang-dropdown-list"}) {
    click("#lang-dropdown-trigger");
    // A menu that never opened would pass the check after the click, so the test stops if it is
    // not open.
    ASSERT_EQ(js(open_menu), true);
    click(selector);
    EXPECT_EQ(js(open_menu), false) << selector;
    // The mirror button in the list opens its picker; closing it keeps that from affecting the
    // selectors that follow.
    click("#mirror-picker-close");
  }
  // The trigger itself toggles it.
  click("#lang-dropdown-trigger");
  // This click lands on the text inside the trigger. It must close the menu once, without the rule
  // for other clicks and the toggle cancelling each other out.
  click("#lang-dropdown-current");
  EXPECT_EQ(js(open_menu), false);
}

}  // namespace
}  // namespace launcher::testing
