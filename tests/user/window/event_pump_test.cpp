/*
 * Queues events in a real channel, runs single ticks of pump_ui_events and looks at the one script
 * a tick hands to the recording view. The fixture joins sender, receiver, window state and view,
 * and split_calls takes the script apart into its patch objects. Where the final look of the page
 * matters, the scripts are also replayed on a PageModel. The tests pin down which events may share
 * a patch, which must start a new one, and when the list of active files is sent.
 */
#include "user/window/event_pump.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "user/window/page_model.hpp"
#include "user/window/recording_page_view.hpp"

namespace launcher {
namespace {

using nlohmann::json;
using testing::PageModel;
using testing::RecordingPageView;

// Stands for "no value" in progress events: a file row shows it as JSON null, and a Progress event
// leaves that bar out of its patch.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class EventPump : public ::testing::Test {
 protected:
  EventPump() { state_.webview = &view_; state_.ui_language = "en"; }

  // ASSERT_TRUE returns from this helper only, so a failed send marks the test as failed but does
  // not end it.
  void send(UiEvent event) { ASSERT_TRUE(sender_.send(std::move(event))); }

  // A tick whose budget never runs out, so what one tick sends does not depend on the machine's load.
  PumpResult pump() {
    PumpOptions options;
    // Each reading gives the same time point, so the elapsed time stays zero however many events
    // are taken.
    options.clock = [] { return std::chrono::steady_clock::time_point{}; };
    return pump(options);
  }
  PumpResult pump(const PumpOptions& options) { return pump_ui_events(state_, receiver_, options); }

  // The patch objects of the last evaluated script.
  std::vector<json> last_calls() {
    // EXPECT is used because ASSERT cannot return from a function with a result. The empty vector
    // returned next keeps back() off an empty list, and the caller's own size check then stops the
    // test.
    EXPECT_FALSE(view_.scripts.empty());
    return view_.scripts.empty() ? std::vector<json>{} : PageModel::split_calls(view_.scripts.back());
  }

  RecordingPageView view_;
  GuiState state_;
  // Must stay above the two references below: members are initialised in declaration order, and
  // the references bind to the parts of this pair.
  std::pair<UiEventSender, UiEventReceiver> channel_ = make_ui_event_channel();
  UiEventSender& sender_ = channel_.first;
  UiEventReceiver& receiver_ = channel_.second;
};

TEST_F(EventPump, NothingQueuedEvaluatesNothing) {
  const PumpResult r = pump();
  EXPECT_EQ(r.events, 0U);
  EXPECT_EQ(r.calls, 0U);
  EXPECT_TRUE(view_.scripts.empty());
}

TEST_F(EventPump, HundredQueuedEventsGoInOneTickAsOneMergedCall) {
  for (int i = 0; i < 100; ++i) send(UiEvent::Status{"status " + std::to_string(i)});
  const PumpResult r = pump();
  EXPECT_EQ(r.events, 100U);
  EXPECT_FALSE(r.budget_spent);
  ASSERT_EQ(view_.scripts.size(), 1U);
  // The last status is the patch's; every one of them goes along as a step for the operation log.
  const auto calls = last_calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0]["statusText"], "status 99");
  ASSERT_EQ(calls[0]["activitySteps"].size(), 100U);
  EXPECT_EQ(calls[0]["activitySteps"][0], json({{"statusText", "status 0"}}));
  EXPECT_EQ(calls[0]["activitySteps"][99], json({{"statusText", "status 99"}}));
  EXPECT_EQ(r.script_bytes, view_.scripts[0].size());
  EXPECT_FALSE(receiver_.try_receive());
}

TEST_F(EventPump, SpentBudgetLeavesTheRestQueuedForTheNextTick) {
  // A clock that moves 1 ms on every reading: the first reading starts the tick.
  auto t = std::chrono::steady_clock::time_point{};
  PumpOptions options;
  options.budget = std::chrono::milliseconds(10);
  // The variable lives outside the lambda, so time runs on from tick to tick and each tick
  // measures from its own first reading. With one reading per event the tenth event brings the
  // elapsed time to 10 ms, which spends the budget; 25 events therefore go as 10, 10 and 5.
  options.clock = [&] { return t += std::chrono::milliseconds(1); };
  for (int i = 0; i < 25; ++i) send(UiEvent::Log{"line " + std::to_string(i)});
  PumpResult r = pump(options);
  EXPECT_EQ(r.events, 10U);
  EXPECT_TRUE(r.budget_spent);
  EXPECT_EQ(r.calls, 1U);  // ten log lines in a row: one block
  ASSERT_EQ(view_.scripts.size(), 1U);
  r = pump(options);
  EXPECT_EQ(r.events, 10U);
  r = pump(options);
  EXPECT_EQ(r.events, 5U);
  EXPECT_FALSE(r.budget_spent);
  // Replaying the three scripts in order shows that cutting the stream into ticks neither loses,
  // repeats nor reorders a line.
  PageModel page;
  for (const auto& s : view_.scripts) page.apply_script(s);
  ASSERT_EQ(page.log.size(), 25U);
  EXPECT_EQ(page.log.front(), "line 0");
  EXPECT_EQ(page.log.back(), "line 24");
  // Even a budget of zero takes one event per tick.
  options.budget = std::chrono::nanoseconds(0);
  send(UiEvent::Done{});
  send(UiEvent::Done{});
  // Taking at least one event keeps the queue moving; with none taken, a budget this small would
  // leave it standing for good.
  EXPECT_EQ(pump(options).events, 1U);
}

TEST_F(EventPump, FileProgressOfThreePathsGivesOneSortedList) {
  send(UiEvent::FileProgress{"a.pak", "1", "x", 10});
  send(UiEvent::FileProgress{"A.pak", "2", "y", 20});
  // The rows come out in byte order, not in order of arrival: "A" (65) sorts before "a" (97), and
  // "a.pak" before the longer name it begins.
  send(UiEvent::FileProgress{"a.pak.part2", "3", "z", kNaN});
  pump();
  const auto calls = last_calls();
  ASSERT_EQ(calls.size(), 1U);
  // File progress adds no key of its own to the patch. It only changes rows in the state, and the
  // list is built once after the tick's events.
  ASSERT_EQ(calls[0].size(), 1U);
  const json& list = calls[0]["activeFiles"];
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list[0]["path"], "A.pak");
  EXPECT_EQ(list[1]["path"], "a.pak");
  EXPECT_EQ(list[2]["path"], "a.pak.part2");
  EXPECT_EQ(list[2]["percent"], nullptr);
  EXPECT_FALSE(state_.active_files_dirty);
  // Nothing changed since: the next tick sends nothing.
  pump();
  EXPECT_EQ(view_.scripts.size(), 1U);
}

TEST_F(EventPump, FileDoneWithoutARowStillSendsTheList) {
  send(UiEvent::FileProgress{"a", "", "", 1});
  pump();
  // No row has this path, yet the event still marks the list as changed, so the second tick sends
  // the unchanged row "a" again.
  send(UiEvent::FileDone{"missing"});
  pump();
  ASSERT_EQ(view_.scripts.size(), 2U);
  const auto calls = last_calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0]["activeFiles"].size(), 1U);
}

TEST_F(EventPump, DoneAloneCarriesTheEmptyListAndALaterRowBringsAListBack) {
  send(UiEvent::FileProgress{"a", "", "", 1});
  send(UiEvent::Done{});
  pump();
  auto calls = last_calls();
  // Done empties the rows and its own patch already holds the empty list, so no further list call
  // follows it.
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0]["activeFiles"], json::array());
  EXPECT_EQ(calls[0]["statusText"], "Client updated successfully");

  send(UiEvent::Done{});
  send(UiEvent::FileProgress{"b", "", "", 50});
  pump();
  calls = last_calls();
  // The row for "b" comes after Done, so it needs a second call. Within one patch the key
  // activeFiles could hold only one of the two lists, and the page has to end with "b" shown.
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0]["activeFiles"], json::array());
  ASSERT_EQ(calls[1]["activeFiles"].size(), 1U);
  EXPECT_EQ(calls[1]["activeFiles"][0]["path"], "b");
  // Several calls in one evaluation: each is guarded, so a page error in one skips no other.
  EXPECT_TRUE(view_.scripts.back().starts_with("try{window.LauncherUI.applyPatch("));
}

TEST_F(EventPump, MergeKeepsTheLastValueOfEachKeyAndTheOrderOfOrderedContent) {
  send(UiEvent::Status{"s1"});
  send(UiEvent::Progress{10, 1});
  send(UiEvent::Labels{"f1", "1 B/s  1 B / 2 B", ""});
  send(UiEvent::Status{"s2"});
  send(UiEvent::Progress{20, kNaN});  // a NaN leaves the earlier total alone
  send(UiEvent::Log{"first line"});
  send(UiEvent::MirrorState{"a", "b"});
  send(UiEvent::UpdateRunning{true});
  send(UiEvent::ShowModal{"t", "m", std::nullopt});
  send(UiEvent::Status{"s3"});
  send(UiEvent::Log{"second line"});
  pump();
  const auto calls = last_calls();
  // The log block and the modal each stand in a call of their own, and plain values gather between
  // them. So s1 to the NaN progress form call 0, the mirror and running values form call 2, and
  // s3, coming after the modal, cannot move back to join them.
  ASSERT_EQ(calls.size(), 6U);
  // Steps are sent because s1 and s2 stand on either side of a label: the last values alone would
  // lose the lines in between. The total stays at 1 because the second Progress has no total.
  EXPECT_EQ(calls[0], json({{"statusText", "s2"},
                            {"fileProgress", 20.0},
                            {"totalProgress", 1.0},
                            {"fileLabel", "f1"},
                            {"speedLabel", "1 B/s"},
                            {"downloadedLabel", "1 B / 2 B"},
                            {"activitySteps", {{{"statusText", "s1"}}, {{"fileLabel", "f1"}}, {{"statusText", "s2"}}}}}));
  EXPECT_EQ(calls[1], json({{"logText", "first line"}}));
  EXPECT_EQ(calls[2], json({{"mirrorActiveUrl", "a"}, {"mirrorPreferredUrl", "b"}, {"updateRunning", true}}));
  EXPECT_EQ(calls[3]["modal"]["title"], "t");
  // A single status loses nothing in merging, so this call carries no activitySteps.
  EXPECT_EQ(calls[4], json({{"statusText", "s3"}}));
  EXPECT_EQ(calls[5], json({{"logText", "second line"}}));
}

TEST_F(EventPump, LogBlocksInARowBecomeOneBlock) {
  send(UiEvent::Log{"a"});
  send(UiEvent::Log{""});
  send(UiEvent::FileStarted{"f.pak", "S"});
  send(UiEvent::FileProgress{"f.pak", "", "", 1});  // changes rows only: the block goes on
  send(UiEvent::Log{"b"});
  send(UiEvent::Status{"s"});
  send(UiEvent::Log{"c"});
  pump();
  const auto calls = last_calls();
  ASSERT_EQ(calls.size(), 4U);
  // The blocks are joined by one line break each, so the empty second block leaves two breaks in a
  // row after "a". The page skips that empty line, which is why its log below has four entries.
  EXPECT_EQ(calls[0], json({{"logText", "a\n\nDownloading from S: f.pak\nb"}}));
  EXPECT_EQ(calls[1], json({{"statusText", "s"}}));
  EXPECT_EQ(calls[2], json({{"logText", "c"}}));
  // The list goes last although its row changed in the middle of the stream, since it is made from
  // the state at the end of the tick.
  EXPECT_EQ(calls[3]["activeFiles"].size(), 1U);
  PageModel page;
  page.apply_script(view_.scripts.back());
  EXPECT_EQ(page.log, (std::vector<std::string>{"a", "Downloading from S: f.pak", "b", "c"}));
}

TEST_F(EventPump, FileProgressAfterTheFileCounterStartsANewCall) {
  // The page moves the file bar by both keys and applies fileProgress first within one patch.
  send(UiEvent::Progress{10, 10});
  send(UiEvent::FilesCount{1, 4});
  send(UiEvent::Progress{kNaN, 20});  // no file value: may join
  send(UiEvent::FilesCount{2, 4});
  // This file value is newer than the counter 2 / 4. Joined to the same patch it would be applied
  // before the counter, and the bar would end where the counter puts it instead of at 90.
  send(UiEvent::Progress{90, 30});
  pump();
  const auto calls = last_calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0], json({{"fileProgress", 10.0}, {"totalProgress", 20.0}, {"filesCount", "Files: 2 / 4"}}));
  EXPECT_EQ(calls[1], json({{"fileProgress", 90.0}, {"totalProgress", 30.0}}));
  PageModel page;
  page.apply_script(view_.scripts.back());
  EXPECT_EQ(page.file_bar, 90.0);
}

TEST_F(EventPump, WithoutAViewTheStateStillFollowsTheEvents) {
  state_.webview = nullptr;
  send(UiEvent::FileProgress{"a", "", "", 1});
  send(UiEvent::SelfUpdateOffer{UpdaterVersionInfo{"2", "", "", "", ""}});
  const PumpResult r = pump();
  EXPECT_EQ(r.events, 2U);
  EXPECT_TRUE(view_.scripts.empty());
  EXPECT_TRUE(state_.update_offer_pending);
  // The mark is cleared even with no view to send to, so a view attached later gets no list from
  // these events alone.
  EXPECT_FALSE(state_.active_files_dirty);
}

TEST_F(EventPump, UsesTheInterfaceLanguageOfTheState) {
  state_.ui_language = "ru";
  // The prefix marks the rest of the text as a key into the translation table, and the pump
  // resolves it with ui_language, here changed from the fixture's "en".
  send(UiEvent::Status{"__qvi18n:launcherUpdateRunning"});
  pump();
  EXPECT_EQ(last_calls().at(0)["statusText"], "Обновление уже выполняется");
}

}  // namespace
}  // namespace launcher
