// The merged pump against one patch per event on event streams recorded from real update runs of
// the headless driver (bench/pump_bench_main.cpp record): after every tick the page and the window
// state are the same, however the stream is cut into ticks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "shared/json_value.hpp"
#include "user/channels/ui_event_json.hpp"
#include "user/window/event_pump.hpp"
#include "user/window/page_model.hpp"
#include "user/window/recording_page_view.hpp"
#include "user/window/ui_patch.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::PageModel;

const fs::path kRecordings = fs::path(LAUNCHER_SOURCE_DIR) / "tests/user/window/recordings";

std::vector<UiEvent> load(const std::string& name) {
  std::vector<UiEvent> out;
  std::ifstream file(kRecordings / name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  std::string line;
  while (std::getline(file, line)) {
    auto value = parse_json_value(line);
    if (!value) throw std::runtime_error(name + ": " + value.error());
    auto event = ui_event_from_json(*value);
    if (!event) throw std::runtime_error(name + ": " + event.error());
    out.push_back(std::move(*event));
  }
  return out;
}

// One patch per event, evaluated at once, and the list after the tick's events.
class PerEventWindow {
 public:
  PerEventWindow() { state.ui_language = "ru"; }
  void tick(std::vector<UiEvent> events) {
    for (auto& event : events) {
      if (auto script = ui_event_to_patch(std::move(event), state.ui_language, state)) page.apply_script(*script);
    }
    if (state.active_files_dirty) {
      page.apply_script(patch_script(active_files_patch(state)));
      state.active_files_dirty = false;
    }
  }
  GuiState state;
  PageModel page;
};

class MergedWindow {
 public:
  MergedWindow() {
    state.webview = &view;
    state.ui_language = "ru";
  }
  void tick(std::vector<UiEvent> events) {
    for (auto& event : events) ASSERT_TRUE(channel.first.send(std::move(event)));
    PumpOptions unlimited;
    unlimited.budget = std::chrono::hours(1);
    const size_t before = view.scripts.size();
    (void)pump_ui_events(state, channel.second, unlimited);
    ASSERT_LE(view.scripts.size(), before + 1) << "one evaluation per tick";
    if (view.scripts.size() > before) page.apply_script(view.scripts.back());
  }
  testing::RecordingPageView view;
  GuiState state;
  std::pair<UiEventSender, UiEventReceiver> channel = make_ui_event_channel();
  PageModel page;
};

void expect_same_state(const GuiState& a, const GuiState& b) {
  ASSERT_EQ(a.active_files.size(), b.active_files.size());
  for (auto ia = a.active_files.begin(), ib = b.active_files.begin(); ia != a.active_files.end(); ++ia, ++ib) {
    EXPECT_EQ(ia->first, ib->first);
    EXPECT_EQ(ia->second.downloaded_text, ib->second.downloaded_text);
  }
  EXPECT_EQ(a.pending_update_offer, b.pending_update_offer);
  EXPECT_EQ(a.update_offer_pending, b.update_offer_pending);
}

struct Stream {
  const char* file;
  const char* final_event;
};

class RecordedStream : public ::testing::TestWithParam<Stream> {};

TEST_P(RecordedStream, MergedPumpLeavesThePageAsOnePatchPerEvent) {
  const std::vector<UiEvent> events = load(GetParam().file);
  ASSERT_GT(events.size(), 20U);
  size_t final_at = events.size();
  for (size_t i = 0; i < events.size(); ++i) {
    if (ui_event_name(events[i]) == GetParam().final_event) final_at = i;
  }
  ASSERT_LT(final_at, events.size()) << "the recording ends its run with " << GetParam().final_event;

  // Ticks of a fixed size, and of random sizes, and the whole stream in one tick; with the details
  // panel closed, open from the start (the page then copies every activity line into the log) and
  // opened half-way.
  enum class Details { Closed, Open, OpenedHalfWay };
  std::mt19937 rng(7);
  for (Details details : {Details::Closed, Details::Open, Details::OpenedHalfWay}) {
    for (size_t size : {size_t{1}, size_t{3}, size_t{17}, size_t{64}, size_t{0}, events.size()}) {
      SCOPED_TRACE("details " + std::to_string(static_cast<int>(details)) + ", tick size " + std::to_string(size) +
                   " (0: random)");
      PerEventWindow reference;
      MergedWindow merged;
      if (details == Details::Open) {
        reference.page.open_details();
        merged.page.open_details();
      }
      for (size_t at = 0; at < events.size();) {
        const size_t n = std::min(events.size() - at, size ? size : 1 + rng() % 300);
        std::vector<UiEvent> tick(events.begin() + static_cast<long>(at), events.begin() + static_cast<long>(at + n));
        reference.tick(tick);
        merged.tick(std::move(tick));
        at += n;
        if (details == Details::OpenedHalfWay && at >= events.size() / 2 && !merged.page.details_open) {
          reference.page.open_details();
          merged.page.open_details();
        }
        ASSERT_EQ(merged.page, reference.page) << "after event " << at;
        expect_same_state(merged.state, reference.state);
      }
      if (details != Details::Closed) {
        EXPECT_GT(reference.page.log.size(), 2U);
      }
    }
  }

  // And against the pump that takes 64 events a tick, at the end.
  PerEventWindow capped;
  for (size_t at = 0; at < events.size(); at += 64) {
    capped.tick({events.begin() + static_cast<long>(at),
                 events.begin() + static_cast<long>(std::min(events.size(), at + 64))});
  }
  MergedWindow merged;
  merged.tick(events);
  EXPECT_EQ(merged.page, capped.page);
}

// Activity changes within one tick, with the details panel open: the log ends as with one patch
// per event, in whatever order statuses and labels come; a plain status-then-label run sends no steps.
TEST(MergedPumpWithDetailsOpen, LogsEveryActivityLineOfATick) {
  auto labels = [](const char* file) { return UiEvent{UiEvent::Labels{file, "1.0 MB/s  2 MB / 4 MB", ""}}; };
  struct Case {
    const char* name;
    std::vector<UiEvent> events;
    bool steps;
  };
  const Case cases[] = {
      {"two statuses and two labels",
       {UiEvent::Status{"Проверка файлов"}, labels("a.pak"), UiEvent::Status{"Загрузка"}, labels("b.pak")}, true},
      {"a label before its status", {labels("a.pak"), UiEvent::Status{"Загрузка"}}, true},
      {"labels of two files by turns", {labels("a.pak"), labels("b.pak"), labels("a.pak")}, true},
      {"a status, then one file's labels", {UiEvent::Status{"Загрузка"}, labels("a.pak"), labels("a.pak")}, false},
      {"one file's labels and progress",
       {labels("a.pak"), UiEvent::Progress{10, 20}, labels("a.pak"), UiEvent::FilesCount{1, 2}}, false},
      {"a status from the source choice, then a log line",
       {UiEvent::SourceReady{0, "EU"}, labels("a.pak"), UiEvent::Status{"Загрузка"}, UiEvent::Log{"строка"},
        labels("b.pak")},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PerEventWindow reference;
    MergedWindow merged;
    reference.page.open_details();
    merged.page.open_details();
    // A line on the page before the tick, as an earlier tick leaves it.
    reference.tick({UiEvent::Status{"Начало"}, labels("start.pak")});
    merged.tick({UiEvent::Status{"Начало"}, labels("start.pak")});
    reference.tick(c.events);
    merged.tick(c.events);
    EXPECT_EQ(merged.page, reference.page);
    EXPECT_EQ(merged.page.log, reference.page.log);
    EXPECT_EQ(merged.view.scripts.back().find("activitySteps") != std::string::npos, c.steps);
  }
  // The example in full: four lines, each as the player saw it.
  PerEventWindow reference;
  reference.page.open_details();
  reference.tick(cases[0].events);
  EXPECT_EQ(reference.page.log, (std::vector<std::string>{"Проверка файлов", "Проверка файлов \u00B7 a.pak",
                                                          "Загрузка \u00B7 a.pak", "Загрузка \u00B7 b.pak"}));
}

INSTANTIATE_TEST_SUITE_P(Runs, RecordedStream,
                         ::testing::Values(Stream{"full-check.jsonl", "Done"}, Stream{"download.jsonl", "Done"},
                                           Stream{"failed-run.jsonl", "Error"},
                                           Stream{"mirror-error.jsonl", "MirrorError"}),
                         [](const auto& p) {
                           std::string name = fs::path(p.param.file).stem().string();
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace launcher
