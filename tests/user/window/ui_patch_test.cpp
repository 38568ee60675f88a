/*
 * Checks how UI events become the JavaScript calls that update the page. An event goes through
 * ui_event_to_patch with a language and a GuiState; the returned script is unwrapped to its JSON
 * and compared, and the state is inspected for what the event left behind. File rows and the
 * stored update offer live in that state, so many tests send several events in order to the same
 * one. Rows reach the page through active_files_patch, and the dirty flag records that they
 * changed.
 */
#include "user/window/ui_patch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/log_capture.hpp"
#include "user/i18n/translation.hpp"
#include "user/runtime/logging.hpp"

namespace launcher {
namespace {

using nlohmann::json;

// The fixed start of a script; patch_of uses its length to find where the JSON begins.
constexpr std::string_view kPrefix = "window.LauncherUI.applyPatch(";
// JSON has no NaN or infinity, and nlohmann writes both as null. Infinite progress must therefore
// be clamped before it is written, or the page would get null instead of 0 or 100.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The patch object of a script, checking the script's frame.
json patch_of(const std::string& script) {
  EXPECT_TRUE(script.starts_with(kPrefix)) << script;
  EXPECT_TRUE(script.ends_with(");")) << script;
  // The 2 is the length of the closing ");". Parsing what lies between also proves that the
  // argument is valid JSON.
  return json::parse(script.substr(kPrefix.size(), script.size() - kPrefix.size() - 2));
}

// Returns JSON null when the event gives no script, which cannot be confused with a patch because
// a patch is an object. The state is passed by reference, so its changes carry over to the next
// call.
json patch(UiEvent event, GuiState& state, std::string_view language = "en") {
  auto script = ui_event_to_patch(std::move(event), language, state);
  if (!script) return nullptr;
  return patch_of(*script);
}

// The full set of keys sent when a run ends: labels blanked, row list emptied, running flag off.
// The two progress values are taken as json so that a test can also expect null.
json final_keys(const std::string& status, const std::string& log, json file, json total) {
  return json{{"statusText", status},     {"logText", log},         {"fileLabel", ""},
              {"speedLabel", ""},         {"downloadedLabel", ""},  {"fileProgress", file},
              {"totalProgress", total},   {"activeFiles", json::array()}, {"updateRunning", false}};
}

TEST(UiPatch, ScriptIsTheCallWithCompactJson) {
  GuiState state;
  // The whole text is compared here, since patch_of parses the JSON and would not notice added
  // spaces or line breaks.
  EXPECT_EQ(*ui_event_to_patch(UiEvent::UpdateRunning{true}, "en", state),
            "window.LauncherUI.applyPatch({\"updateRunning\":true});");
  // Bytes that are not UTF-8 never throw: they are written as U+FFFD.
  EXPECT_EQ(*ui_event_to_patch(UiEvent::Status{"a\xFF"}, "en", state),
            "window.LauncherUI.applyPatch({\"statusText\":\"a\uFFFD\"});");
}

TEST(UiPatch, StatusAndLogTranslateTheMarkerThenHideAddresses) {
  struct Case {
    std::string text;
    std::string language;
    std::string shown;
  };
  // The marker counts at the very start of the text and needs its colon. What follows is the key:
  // an empty key shows nothing, and an unknown key is shown as itself.
  const Case cases[] = {
      {"__qvi18n:launcherUpdateRunning", "ru", tr("ru", "launcherUpdateRunning")},
      {"__qvi18n:launcherUpdateRunning", "en", "Update is already running"},
      {"__qvi18n:", "en", ""},
      {"__qvi18n", "en", "__qvi18n"},
      {"x__qvi18n:launcherOk", "en", "x__qvi18n:launcherOk"},
      {"__qvi18n:noSuchKey", "en", "noSuchKey"},
      {"from http://a.example/x to here", "en", "from \u2026 to here"},
      {"ends at https://a.example/f", "en", "ends at \u2026"},
      {"HTTPS://A.EXAMPLE stays", "en", "HTTPS://A.EXAMPLE stays"},
  };
  GuiState state;
  for (const auto& c : cases) {
    EXPECT_EQ(patch(UiEvent::Status{c.text}, state, c.language), json({{"statusText", c.shown}})) << c.text;
    EXPECT_EQ(patch(UiEvent::Log{c.text}, state, c.language), json({{"logText", c.shown}})) << c.text;
  }
}

// Values are held to 0 to 100, so 150 gives 100 and -3 gives 0. NaN has no place in that range and
// is sent as null, not as a number.
TEST(UiPatch, ProgressIsClampedAndNaNIsNull) {
  struct Case {
    float in;
    json out;
  };
  const Case cases[] = {
      {kNaN, nullptr}, {150, 100.0}, {-3, 0.0}, {kInf, 100.0}, {-kInf, 0.0}, {0, 0.0}, {100, 100.0},
      {33.3F, static_cast<double>(33.3F)},
  };
  GuiState state;
  for (const auto& c : cases) {
    EXPECT_EQ(patch(UiEvent::Progress{c.in, c.in}, state), json({{"fileProgress", c.out}, {"totalProgress", c.out}}))
        << c.in;
  }
  // The float widened to double, as the page gets it.
  EXPECT_EQ(*ui_event_to_patch(UiEvent::Progress{33.3F, 1}, "en", state),
            "window.LauncherUI.applyPatch({\"fileProgress\":33.29999923706055,\"totalProgress\":1.0});");
}

// The split falls right after the first "/s", and both halves are trimmed: "a/sb/s c" gives "a/s"
// and "b/s c". Text without "/s" goes whole and untrimmed into the speed label, unless it is
// blank, which gives an empty label. The third field of the event never reaches the patch.
TEST(UiPatch, LabelsSplitTheTransferTextAtTheFirstPerSecond) {
  struct Case {
    std::string transfer;
    std::string speed;
    std::string amount;
  };
  const Case cases[] = {
      {"1.5 MB/s  2.0 MB / 4.0 MB", "1.5 MB/s", "2.0 MB / 4.0 MB"},
      {"  1 KB/s  ", "1 KB/s", ""},
      {"a/sb/s c", "a/s", "b/s c"},
      {"  12 KB  ", "  12 KB  ", ""},
      {"   ", "", ""},
      {"", "", ""},
      {"\u00A0\t", "", ""},
  };
  GuiState state;
  for (const auto& c : cases) {
    EXPECT_EQ(patch(UiEvent::Labels{"game.pak", c.transfer, "dropped"}, state),
              json({{"fileLabel", "game.pak"}, {"speedLabel", c.speed}, {"downloadedLabel", c.amount}}))
        << c.transfer;
  }
}

TEST(UiPatch, FileRowsChangeTheStateWithoutAPatch) {
  GuiState state;
  // FileStarted makes a row and logs the download untranslated and unredacted.
  EXPECT_EQ(patch(UiEvent::FileStarted{"data/a.pak", "http://srv.example"}, state),
            json({{"logText", "Downloading from http://srv.example: data/a.pak"}}));
  // Looked up with count first, because operator[] would insert a missing row and hide the
  // failure.
  ASSERT_EQ(state.active_files.count("data/a.pak"), 1U);
  EXPECT_EQ(state.active_files["data/a.pak"].path, "data/a.pak");
  EXPECT_EQ(state.active_files["data/a.pak"].percent, 0);
  EXPECT_TRUE(state.active_files_dirty);

  // Cleared by hand so that the next check shows this event setting the flag again.
  state.active_files_dirty = false;
  // Progress is stored in the row, clamped from 150 to 100, and no script is returned.
  EXPECT_EQ(patch(UiEvent::FileProgress{"data/a.pak", "1 MB / 2 MB", "1 MB/s", 150}, state), nullptr);
  EXPECT_TRUE(state.active_files_dirty);
  EXPECT_EQ(state.active_files["data/a.pak"].percent, 100);
  EXPECT_EQ(state.active_files["data/a.pak"].downloaded_text, "1 MB / 2 MB");

  // A second FileStarted leaves the existing row alone.
  (void)patch(UiEvent::FileStarted{"data/a.pak", "S"}, state);
  EXPECT_EQ(state.active_files["data/a.pak"].downloaded_text, "1 MB / 2 MB");

  // FileProgress replaces the texts; a NaN stays NaN, -3 becomes 0; a new path gets a row.
  (void)patch(UiEvent::FileProgress{"data/a.pak", "2 MB / 2 MB", "", kNaN}, state);
  // NaN compares unequal even to itself, so isnan is needed. The stored row keeps it, and it turns
  // into null when the list is built.
  EXPECT_TRUE(std::isnan(state.active_files["data/a.pak"].percent));
  EXPECT_EQ(state.active_files["data/a.pak"].speed_text, "");
  (void)patch(UiEvent::FileProgress{"b.pak", "0 B", "0 B/s", -3}, state);
  EXPECT_EQ(state.active_files["b.pak"].percent, 0);
  EXPECT_EQ(state.active_files["b.pak"].size_text, "");

  // FileDone removes the row; on a path without a row it still marks the list changed.
  state.active_files_dirty = false;
  EXPECT_EQ(patch(UiEvent::FileDone{"b.pak"}, state), nullptr);
  EXPECT_EQ(state.active_files.count("b.pak"), 0U);
  EXPECT_TRUE(state.active_files_dirty);
  state.active_files_dirty = false;
  EXPECT_EQ(patch(UiEvent::FileDone{"never.pak"}, state), nullptr);
  EXPECT_TRUE(state.active_files_dirty);
  // Only data/a.pak is left: the unknown path was not added as a side effect.
  EXPECT_EQ(state.active_files.size(), 1U);
}

// Byte order puts capitals before small letters and a name before its own extension, so "a.pak"
// precedes "a.pak.bak". The Cyrillic name starts with byte 0xD1 and must come last; comparing
// bytes as signed values would put it first.
TEST(UiPatch, ActiveFilesAreSortedByBytes) {
  GuiState state;
  for (const char* p : {"b.pak", "a.pak.bak", "a.pak", "A.pak", "\xD1\x8F.pak"}) {
    (void)patch(UiEvent::FileProgress{p, "d", "s", 10}, state);
  }
  (void)patch(UiEvent::FileProgress{"b.pak", "d", "s", kNaN}, state);
  const json list = active_files_patch(state)["activeFiles"];
  std::vector<std::string> paths;
  for (const auto& row : list) paths.push_back(row["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"A.pak", "a.pak", "a.pak.bak", "b.pak", "\xD1\x8F.pak"}));
  EXPECT_EQ(list[0], json({{"path", "A.pak"}, {"size_text", ""}, {"percent", 10.0}, {"downloaded_text", "d"},
                           {"speed_text", "s"}}));
  // Index 3 is b.pak, whose second progress event carried NaN. This object was never written out
  // as text, so active_files_patch itself must have put the null there.
  EXPECT_EQ(list[3]["percent"], nullptr);
  GuiState empty;
  EXPECT_EQ(active_files_patch(empty), json({{"activeFiles", json::array()}}));
}

TEST(UiPatch, CounterRunningSourceMirrorAndPanel) {
  GuiState state;
  // The total is not checked against the count, and 4294967295, the largest 32-bit unsigned value,
  // must print without turning negative.
  EXPECT_EQ(patch(UiEvent::FilesCount{3, 7}, state), json({{"filesCount", "Files: 3 / 7"}}));
  EXPECT_EQ(patch(UiEvent::FilesCount{4294967295U, 0}, state, "ru"), json({{"filesCount", "Файлов: 4294967295 / 0"}}));
  EXPECT_EQ(patch(UiEvent::UpdateRunning{false}, state), json({{"updateRunning", false}}));
  // The number 12 does not appear in the text. The name is trimmed, and a blank one drops the
  // separator dot as well.
  EXPECT_EQ(patch(UiEvent::SourceReady{12, "  Main server \t"}, state),
            json({{"statusText", "Update source ready \u00B7 Main server"}}));
  EXPECT_EQ(patch(UiEvent::SourceReady{0, " \u00A0 "}, state), json({{"statusText", "Update source ready"}}));
  EXPECT_EQ(patch(UiEvent::MirrorState{"https://a.example", ""}, state),
            json({{"mirrorActiveUrl", "https://a.example"}, {"mirrorPreferredUrl", ""}}));
  const json doc = json::parse(R"({"servers":[{"name":"x","online":3}],"note":null})");
  EXPECT_EQ(patch(UiEvent::HeroServers{doc}, state), json({{"homeHeroServers", doc}}));
  // The page gets a general translated message; the error's own text is left out of the patch.
  EXPECT_EQ(patch(UiEvent::HeroServersError{"timeout at http://x"}, state),
            json({{"homeHeroServers", {{"fetchError", true}, {"message", tr("en", "launcherHeroServersUnavailable")}}}}));
  // A fetched feed document, a document that is null, and a failed fetch.
  EXPECT_EQ(patch(UiEvent::FeedDocument{"news", doc}, state),
            json({{"feedDocument", {{"feed", "news"}, {"ok", true}, {"data", doc}}}}));
  // A document that is JSON null is still a success and keeps its data key. An empty optional
  // means the fetch failed: ok is false and there is no data key.
  EXPECT_EQ(patch(UiEvent::FeedDocument{"news", json()}, state),
            json({{"feedDocument", {{"feed", "news"}, {"ok", true}, {"data", nullptr}}}}));
  EXPECT_EQ(patch(UiEvent::FeedDocument{"changelog", std::nullopt}, state),
            json({{"feedDocument", {{"feed", "changelog"}, {"ok", false}}}}));
}

// A finished run leaves both bars at 100, while a cancelled or failed one sets them to 0. The
// status line is cut to the length limit, but the log text keeps all 200 characters. A blank error
// gives "Unknown error" as status and an empty log text.
TEST(UiPatch, EndOfRunEventsSendTheFinalStateAndEmptyTheRows) {
  testing::LogCapture logs({logging::kGui});
  const std::string long_error = std::string(200, 'x');
  struct Case {
    UiEvent event;
    json expected;
  };
  const Case cases[] = {
      {UiEvent::Done{}, final_keys("Client updated successfully", "Client updated successfully", 100.0, 100.0)},
      {UiEvent::Cancelled{}, final_keys("Operation cancelled by user.", "Operation cancelled by user.", 0.0, 0.0)},
      {UiEvent::Error{"  fetch http://a.example/m.json failed\n"},
       final_keys("Error: fetch \u2026 failed", "fetch \u2026 failed", 0.0, 0.0)},
      {UiEvent::Error{long_error}, final_keys("Error: " + std::string(83, 'x') + "\u2026", long_error, 0.0, 0.0)},
      {UiEvent::Error{" \n\t"}, final_keys("Unknown error", "", 0.0, 0.0)},
  };
  for (const auto& c : cases) {
    // A new state with one row for each case, so that the empty list and the cleared flag
    // afterwards are the work of the event under test.
    GuiState state;
    (void)patch(UiEvent::FileProgress{"a", "", "", 5}, state);
    EXPECT_EQ(patch(c.event, state), c.expected);
    EXPECT_TRUE(state.active_files.empty());
    EXPECT_FALSE(state.active_files_dirty);
  }
  // The messages follow the order of the cases. The logger gets the error as it came, with its
  // outer blanks and line feeds, unlike the texts sent to the page.
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"Обновление завершено успешно", "Обновление отменено пользователем",
                                      "Ошибка обновления:   fetch http://a.example/m.json failed\n",
                                      "Ошибка обновления: " + long_error, "Ошибка обновления:  \n\t"}));
  const auto records = logs.records();
  // Record 0 belongs to Done and record 2 to the first Error, which is why their levels differ.
  EXPECT_EQ(records[0].level, spdlog::level::info);
  EXPECT_EQ(records[2].level, spdlog::level::err);
}

// Calls the builder directly with values the end-of-run events do not pass: NaN for the file bar
// becomes null, and 150 for the total bar becomes 100.
TEST(UiPatch, FinalStatePatchClampsLikeProgress) {
  GuiState state;
  state.active_files["a"] = ActiveFile{"a", "", "", "", 1};
  state.active_files_dirty = true;
  EXPECT_EQ(patch_of(final_state_patch("s", "l", kNaN, 150, state)), final_keys("s", "l", nullptr, 100.0));
  EXPECT_TRUE(state.active_files.empty());
  EXPECT_FALSE(state.active_files_dirty);
}

// Only the changelog varies between tests; the fixed version is the one the expected modal message
// names.
UpdaterVersionInfo offer(std::string changelog) {
  return UpdaterVersionInfo{"1.0.30", "https://u.example/l.exe", std::string(64, 'a'), std::move(changelog), ""};
}

// A changelog of blanks adds nothing to the message. Two fields work together:
// pending_update_offer holds the offer, and update_offer_pending says that its modal is the one on
// screen.
TEST(UiPatch, SelfUpdateOfferShowsItsModalAndIsKeptWhileOnScreen) {
  GuiState state;
  const json modal_spaces = patch(UiEvent::SelfUpdateOffer{offer("   ")}, state);
  EXPECT_EQ(modal_spaces, json({{"modal",
                                 {{"visible", true},
                                  {"title", "Launcher update"},
                                  {"message", "A new version 1.0.30 is available."},
                                  {"hint", "Apply the self-update now?"},
                                  {"primary", "Update launcher"},
                                  {"secondary", "Later"}}}}));
  EXPECT_TRUE(state.update_offer_pending);
  ASSERT_TRUE(state.pending_update_offer);
  // A changelog is added after a line feed, untrimmed; the newer offer replaces the older.
  const json with_log = patch(UiEvent::SelfUpdateOffer{offer("  fixes\n")}, state);
  EXPECT_EQ(with_log["modal"]["message"], "A new version 1.0.30 is available.\n  fixes\n");
  EXPECT_EQ(state.pending_update_offer->changelog, "  fixes\n");
  // While its modal is on screen the end of a run keeps it.
  (void)patch(UiEvent::Done{}, state);
  // Done would discard a stored offer whose modal had been covered; the flag is still true here,
  // so the user can still answer.
  EXPECT_TRUE(state.pending_update_offer);
  EXPECT_TRUE(state.update_offer_pending);
}

// ShowModal takes its texts as they are: the translation marker and the address pass through
// unchanged, unlike in Status and Log. A missing hint is sent as an empty string, and a missing
// second button as null.
TEST(UiPatch, ShowModalCoversTheOfferAndTheNextRunEndDiscardsIt) {
  GuiState state;
  (void)patch(UiEvent::SelfUpdateOffer{offer("")}, state);
  EXPECT_EQ(patch(UiEvent::ShowModal{"__qvi18n:launcherOk", "see http://x.example", std::nullopt}, state),
            json({{"modal",
                   {{"visible", true},
                    {"title", "__qvi18n:launcherOk"},
                    {"message", "see http://x.example"},
                    {"hint", ""},
                    {"primary", "OK"},
                    {"secondary", nullptr}}}}));
  // The flag drops at once because another modal has taken the place of the offer's.
  EXPECT_FALSE(state.update_offer_pending);
  EXPECT_TRUE(state.pending_update_offer);  // the stored offer stays until the run ends
  EXPECT_EQ(patch(UiEvent::ShowModal{"t", "m", "h"}, state)["modal"]["hint"], "h");
  (void)patch(UiEvent::Cancelled{}, state);
  EXPECT_FALSE(state.pending_update_offer);

  // The other two ways a run can end, beside Cancelled above. Each gets its own state, since the
  // first discard would leave nothing for the second to remove.
  for (UiEvent end : {UiEvent{UiEvent::Done{}}, UiEvent{UiEvent::Error{"x"}}}) {
    GuiState s;
    (void)patch(UiEvent::SelfUpdateOffer{offer("")}, s);
    (void)patch(UiEvent::ShowModal{"t", "m", std::nullopt}, s);
    (void)patch(std::move(end), s);
    EXPECT_FALSE(s.pending_update_offer);
  }
}

// The offer's modal is on screen when the error arrives, yet the offer is dropped, unlike with
// Done: the mirror modal covers it and the run ends in the same event.
TEST(UiPatch, MirrorErrorEndsTheRunAndOffersTheServers) {
  testing::LogCapture logs({logging::kGui});
  GuiState state;
  (void)patch(UiEvent::SelfUpdateOffer{offer("")}, state);
  (void)patch(UiEvent::FileProgress{"a", "", "", 5}, state);
  const std::string error = " HTTP 404 at https://m1.example/game/manifest.json\n";
  const json got = patch(UiEvent::MirrorError{error, {{"Первый", "https://m1.example"}, {"", " https://m2.example "}}},
                         state, "ru");
  // One patch carries both the final state and the modal, so the expected value is built from the
  // usual end-of-run keys plus one more. The error is trimmed and its address hidden in all three
  // places where the page shows it.
  json expected = final_keys(tr("ru", "statusError", {{"error", "HTTP 404 at \u2026"}}), "HTTP 404 at \u2026", 0.0, 0.0);
  // The server list is passed on untouched: the empty name stays empty, and the second address
  // keeps its outer spaces.
  expected["modal"] = {{"visible", true},
                       {"title", tr("ru", "launcherMirrorErrorTitle")},
                       {"message", tr("ru", "launcherMirrorErrorIntro") + "\n\nHTTP 404 at \u2026"},
                       {"hint", ""},
                       {"primary", "OK"},
                       {"secondary", nullptr},
                       {"mirrorChoices",
                        {{{"name", "Первый"}, {"url", "https://m1.example"}}, {{"name", ""}, {"url", " https://m2.example "}}}},
                       {"autoMirrorLabel", tr("ru", "launcherMirrorAutoPick")}};
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(state.pending_update_offer);
  EXPECT_FALSE(state.update_offer_pending);
  EXPECT_TRUE(state.active_files.empty());
  EXPECT_FALSE(state.active_files_dirty);
  // One record for the whole sequence, so the ordinary error line is not logged in addition to
  // this one.
  ASSERT_EQ(logs.records().size(), 1U);
  EXPECT_EQ(logs.records()[0].level, spdlog::level::err);
  EXPECT_EQ(logs.records()[0].message, "Ошибка обновления (предложение сменить VPS): " + error);
}

}  // namespace
}  // namespace launcher
