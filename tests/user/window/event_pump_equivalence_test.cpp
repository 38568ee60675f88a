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

  // Ticks of a fixed size, and of random sizes, and the whole stream in one tick.
  std::mt19937 rng(7);
  for (size_t size : {size_t{1}, size_t{3}, size_t{17}, size_t{64}, size_t{0}, events.size()}) {
    SCOPED_TRACE("tick size " + std::to_string(size) + " (0: random)");
    PerEventWindow reference;
    MergedWindow merged;
    for (size_t at = 0; at < events.size();) {
      const size_t n = std::min(events.size() - at, size ? size : 1 + rng() % 300);
      std::vector<UiEvent> tick(events.begin() + static_cast<long>(at), events.begin() + static_cast<long>(at + n));
      reference.tick(tick);
      merged.tick(std::move(tick));
      at += n;
      ASSERT_EQ(merged.page, reference.page) << "after event " << at;
      expect_same_state(merged.state, reference.state);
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
