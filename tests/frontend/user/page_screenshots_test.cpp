// Pictures of the page in each state a player meets, at the built-in bundle's window size.
// Runs only when PAGE_SCREENSHOT_DIR names a folder to write the PNGs to.
#include <sodium.h>

#include <cstdlib>
#include <filesystem>

#include "frontend/user/long_texts.hpp"
#include "frontend/user/page_fixture.hpp"
#include "support/process_runner.hpp"

namespace launcher::testing {
namespace {

using nlohmann::json;

// Builds fixed sample data, drives the page into one state per test and saves a snapshot of it.
// The free functions make the data: images inlined as data URLs, times counted from the page's
// fake clock, a boot record and a server panel document. The fixture turns these into a page:
// start() or start_long() boots it and sends the first patches, a test then adds its own patch or
// click, and shoot() comes last. resize() replaces the whole page, so it has to run before either
// start. Apart from the boot, load and snapshot steps nothing is asserted: the pictures are for a
// person to look at.
std::string data_url(const std::filesystem::path& file, const std::string& mime) {
  std::string bytes = read_file(file);
  // The libsodium length macro counts the closing NUL as well: 3 input bytes give 5, for 4
  // characters and the NUL. The buffer must have that full size, because sodium_bin2base64 writes
  // the NUL too.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Drops the NUL that was counted in the size; left in, it would end up inside the data URL, and
  // so inside the JSON string.
  text.resize(std::strlen(text.c_str()));
  return "data:" + mime + ";base64," + text;
}

// Formats a moment given as an offset from the page's fake clock start, not from the machine's
// time, so countdowns look the same on every run. A negative offset gives a moment before the
// start.
std::string iso_in(int64_t offset_ms) {
  // The sum is in milliseconds and time_t here takes seconds; the division drops any fraction of a
  // second.
  time_t seconds = static_cast<time_t>((kFakeClockStartMs + offset_ms) / 1000);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char out[32];
  // The literal Z is right only because gmtime_r filled the fields in UTC. The text is 20
  // characters and a NUL, well within the 32 bytes.
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return out;
}

// Extends the basic boot record rather than replacing it, so what is not set here, such as the
// update mirrors, keeps its basic value.
json screenshot_record(const std::string& lang) {
  const std::filesystem::path assets = std::filesystem::path(LAUNCHER_SOURCE_DIR) / "tests/frontend/user/screenshot_assets";
  json r = basic_boot_record();
  r["langCode"] = lang;
  r["serverPanel"] = true;
  r["backgroundDataUrl"] = data_url(assets / "background.jpg", "image/jpeg");
  r["logoDataUrl"] = data_url(assets / "logo.png", "image/png");
  // News is keyed by language, and the lists differ on purpose of the data: three entries in
  // English, two in Russian. The dates come in three spellings (12.12.26, 2026-12-08, 01.12.2026),
  // and only entry 101 has a link.
  r["newsFeedData"] = {
      {"news",
       {{"en",
         {{{"id", 101},
           {"title", "Winter festival starts on Friday"},
           {"date", "12.12.26"},
           {"description", "Snowball fights in every town square, a new winter dungeon and double drop on weekends.\n"
                           "The festival runs until 10 January."},
           {"link", "https://korvex.example/news/101"}},
          {{"id", 100},
           {"title", "Server maintenance on Tuesday"},
           {"date", "2026-12-08"},
           {"description", "All game servers restart at 06:00 UTC for about 40 minutes."}},
          {{"id", 99},
           {"title", "Guild wars: season results"},
           {"date", "01.12.2026"},
           {"description", "Congratulations to the winners! Rewards have been sent by in-game mail."}}}},
        {"ru",
         {{{"id", 101},
           {"title", "Зимний фестиваль стартует в пятницу"},
           {"date", "12.12.26"},
           {"description", "Снежные битвы на площадях, новое зимнее подземелье и двойной дроп по выходным.\n"
                           "Фестиваль продлится до 10 января."},
           {"link", "https://korvex.example/news/101"}},
          {{"id", 100},
           {"title", "Профилактика во вторник"},
           {"date", "2026-12-08"},
           {"description", "Все игровые серверы перезапустятся в 06:00 UTC примерно на 40 минут."}}}}}}};
  // Unlike the news, the changelog is a plain list with no language keys, so a Russian boot gets
  // these same English entries. Line breaks in a body separate its points.
  r["changelogFeedData"] = {{{"id", "1.0.29"},
                             {"date", "14.12.2026"},
                             {"title", "Launcher 1.0.29"},
                             {"body", "Faster quick check\nResumes interrupted downloads\nNew download server picker"},
                             {"footer", "Korvex team"}},
                            {{"id", "1.0.28"},
                             {"date", "01.12.2026"},
                             {"title", "Launcher 1.0.28"},
                             {"body", "News column remembers what you have read\nFixed the window position on a second monitor"}}};
  // Marks news entry 99 as already read, leaving 101 and 100 unread. The key is built from the
  // entry's id, so it has to change along with the id above. The Russian list has no entry 99, so
  // there nothing matches.
  r["feedSeen"]["news"] = {{"n:id:99", 1}};
  return r;
}

// Three rows that differ in shape: the first has a bonus timer, the second a pulsing badge and a
// countdown, the third a single label in place of name and rate, and no icon class.
json hero_document() {
  // The offsets are in milliseconds. The bonus time is 15 days back plus 5 hours, that is 14 days
  // 19 hours before the fake clock's start. The countdown of 93784000 is 1 day 2 h 3 min 4 s
  // ahead, and the last row's is 6 days 2 h ahead.
  return {{"bonus_until_iso", iso_in(-(14 * 86400000LL + 86400000LL) + 5 * 3600000LL)},
          {"rows",
           {{{"href", "https://korvex.example/servers/aden"},
             {"icon_class", "fa-solid fa-crown"},
             {"status", "MAIN"},
             {"status_label", "Main"},
             {"display", {{"name", "Aden"}, {"rate", "x50"}}},
             {"secondaries", {{{"type", "running_days"}, {"caption", "Running for 214 days"}},
                              {{"type", "chronicle"}, {"text", "High Five"}}}},
             {"bonus_timer", true}},
            {{"href", "https://korvex.example/servers/giran"},
             {"icon_class", "fa-solid fa-dragon"},
             {"status", "NEW"},
             {"status_label", "New"},
             {"badge_pulse", true},
             {"display", {{"name", "Giran"}, {"rate", "x10"}}},
             {"secondaries",
              {{{"type", "starts_at"}, {"caption", "Opens in"}, {"countdown_to_iso", iso_in(93784000)}},
               {{"type", "lang"}, {"text", "RU / EN"}}}}},
            {{"href", "https://korvex.example/servers/oren"},
             {"status", "SOON"},
             {"status_label", "Soon"},
             {"display", {{"single_label", "Oren PvP"}}},
             {"secondaries", {{{"type", "starts_at"}, {"caption", "Beta test in"}, {"countdown_to_iso", iso_in(6 * 86400000LL + 7200000)}}}}}}}};
}

class PageScreenshots : public PageTest {
 protected:
  // The skip comes before the base SetUp, so an ordinary run spends no time on preparing a page.
  // An empty variable counts as unset.
  void SetUp() override {
    const char* dir = std::getenv("PAGE_SCREENSHOT_DIR");
    if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "PAGE_SCREENSHOT_DIR not set";
    out_ = dir;
    std::filesystem::create_directories(out_);
    // Has to be set before the base SetUp runs; the tests boot the page themselves, with their own
    // record and language.
    boot_at_start = false;
    PageTest::SetUp();
  }
  // The order matters: a patch that reaches the page before its boot record changes nothing, so
  // the panel would stay empty.
  void start(const std::string& lang = "en") {
    page->boot(screenshot_record(lang));
    page->patch({{"homeHeroServers", hero_document()}});
  }
  // Steps the page's fake clock by two frames, then lets real time pass so that transitions, such
  // as a column's width, have ended before the snapshot. The name becomes the file name, so two
  // tests sharing a name would overwrite each other's picture.
  void shoot(const std::string& name) {
    page->eval("window.__clock.frames(2);");
    page->pump(std::chrono::milliseconds(700));
    ASSERT_TRUE(page->snapshot(out_ / (name + ".png"))) << name;
  }
  // One moment of a download, with figures that agree: the three file speeds 2.9, 4.1 and 1.4 add
  // up to the 8.4 MB/s of the speed label, and the 62 of fileProgress is the percent of
  // system/interface.pak, the file named in the status. Keep them in step when changing one.
  json running_patch() {
    return {{"updateRunning", true},
            {"statusText", "Downloading from Server EU: system/interface.pak..."},
            {"fileLabel", "system/interface.pak"},
            {"fileProgress", 62},
            {"totalProgress", 37.4},
            {"speedLabel", "8.4 MB/s"},
            {"downloadedLabel", "412.6 MB / 1.10 GB"},
            {"filesCount", "Files: 12 / 40"},
            {"logText", "Update source ready · Server EU\nChecking game files\nDownloading from Server EU: system/interface.pak"},
            {"activeFiles",
             {{{"path", "maps/aden_castle.map"}, {"size_text", ""}, {"percent", 18.2}, {"downloaded_text", "12.1 MB / 66.4 MB"}, {"speed_text", "2.9 MB/s"}},
              {{"path", "system/interface.pak"}, {"size_text", ""}, {"percent", 62}, {"downloaded_text", "81.0 MB / 130.6 MB"}, {"speed_text", "4.1 MB/s"}},
              {{"path", "textures/characters/elf_female_armor_set_07.utx"}, {"size_text", ""}, {"percent", 91.5}, {"downloaded_text", "40.2 MB / 43.9 MB"}, {"speed_text", "1.4 MB/s"}}}}};
  }
  // Window size is fixed when a harness is built, so another size takes a new one. The old harness
  // is destroyed first, so that two never exist at once. The new page is loaded but not booted,
  // and anything done to the old one is gone.
  void resize(int width, int height) {
    page.reset();
    PageOptions options;
    options.width = width;
    options.height = height;
    page = std::make_unique<PageHarness>(options);
    ASSERT_TRUE(page->load_page());
  }
  // Sends the ordinary running patch on top of the long texts; its strings are English whatever
  // the language.
  void start_long(const std::string& lang) {
    page->boot(long_text_record(lang));
    page->patch({{"homeHeroServers", long_text_panel()}});
    page->patch(running_patch());
  }
  std::filesystem::path out_;
};

TEST_F(PageScreenshots, Idle) {
  start();
  page->patch({{"statusText", "Client is already up to date"}, {"totalProgress", 100}, {"filesCount", "Files: 2184 / 2184"}});
  shoot("idle");
}

// The status and file count are sent already in Russian: the language code in the record does not
// translate texts that arrive by patch.
TEST_F(PageScreenshots, IdleRussian) {
  start("ru");
  page->patch({{"statusText", "Клиент уже актуален"}, {"totalProgress", 100}, {"filesCount", "Файлов: 2184 / 2184"}});
  shoot("idle-ru");
}

TEST_F(PageScreenshots, QuickCheckWithDetails) {
  start();
  page->patch({{"updateRunning", true}, {"statusText", "Checking from Server EU: system/l2.ini..."}, {"fileProgress", 0},
               {"totalProgress", 12}, {"filesCount", "Files: 264 / 2184"},
               {"logText", "Update source ready · Server EU\nChecking game files"},
               {"activeFiles", json::array()}});
  // Carries every key of the patch before it, so the picture shows the download figures, after the
  // page has gone from an empty file list to three rows.
  page->patch(running_patch());
  click("#details-panel-toggle");
  shoot("download-details");
}

TEST_F(PageScreenshots, DownloadWithSpeed) {
  start();
  page->patch(running_patch());
  shoot("download");
}

TEST_F(PageScreenshots, ErrorModal) {
  start();
  page->patch({{"statusText", "Error: The manifest signature does not match the release key"}, {"updateRunning", false},
               {"modal", {{"visible", true}, {"title", "Could not open link"}, {"message", "Windows не смог открыть ссылку: mailto:support"},
                          {"hint", "Check the URL in the launcher profile."}, {"primary", "OK"}, {"secondary", nullptr}}}});
  shoot("error-modal");
}

TEST_F(PageScreenshots, SelfUpdateModal) {
  start();
  page->patch({{"modal", {{"visible", true}, {"title", "Launcher update"},
                          {"message", "A new version 1.0.30 is available.\n• Faster downloads\n• New server panel"},
                          {"hint", "Apply the self-update now?"}, {"primary", "Update launcher"}, {"secondary", "Later"}}}});
  shoot("self-update-modal");
}

// The only modal here with server choices and an automatic option; its message also holds a blank
// line, and its hint is empty.
TEST_F(PageScreenshots, MirrorErrorModal) {
  start();
  page->patch({{"statusText", "Error: Manifest: HTTP 404 Not Found"}, {"updateRunning", false},
               {"modal", {{"visible", true}, {"title", "Update data not found"},
                          {"message", "The launcher could not load the manifest or files from the current server. Try switching to another VPS and run the check again.\n\nManifest: HTTP 404 Not Found"},
                          {"hint", ""}, {"primary", "OK"}, {"secondary", nullptr},
                          {"mirrorChoices", {{{"name", "Server EU"}, {"url", "https://cdn.korvex.example/releases/main"}},
                                             {{"name", "Server RU"}, {"url", "https://cdn2.korvex.example/releases/main"}}}},
                          {"autoMirrorLabel", "Auto (fastest server)"}}}});
  shoot("mirror-error-modal");
}

TEST_F(PageScreenshots, Settings) {
  start();
  page->patch({{"settings", {{"visible", true}, {"maxDownloads", 4}, {"cacheEnabled", true}, {"langCode", "en"}}}});
  shoot("settings");
}

TEST_F(PageScreenshots, MirrorPicker) {
  start();
  click("#mirror-server-btn");
  shoot("mirror-picker");
}

TEST_F(PageScreenshots, NewsOpen) {
  start();
  click("#news-toggle-btn");
  shoot("news-open");
}

TEST_F(PageScreenshots, ChangelogOpen) {
  start();
  click("#changelog-toggle-btn");
  shoot("changelog-open");
}

// start() has already filled the panel, so this shows the error replacing good rows, not a panel
// that never loaded.
TEST_F(PageScreenshots, PanelError) {
  start();
  page->patch({{"homeHeroServers", {{"fetchError", true}, {"message", "Server status is unavailable. Will retry later."}}}});
  shoot("panel-error");
}

TEST_F(PageScreenshots, LongTexts) {
  start_long("en");
  click("#news-toggle-btn");
  shoot("long-texts");
}

TEST_F(PageScreenshots, LongTextsRussian) {
  start_long("ru");
  click("#changelog-toggle-btn");
  shoot("long-texts-ru");
}

// resize() goes first because it discards the page; after start_long() it would leave an unbooted
// one to photograph.
TEST_F(PageScreenshots, LongTextsNarrow) {
  resize(820, 560);
  start_long("en");
  click("#changelog-toggle-btn");
  shoot("long-texts-narrow");
}

TEST_F(PageScreenshots, NarrowWindow) {
  resize(820, 560);
  start();
  page->patch(running_patch());
  shoot("narrow");
}

}  // namespace
}  // namespace launcher::testing
