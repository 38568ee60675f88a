/*
 * Pins down the small shared pieces of the window: how a file row stores its percentage, what a
 * new GuiState holds, and the numbers behind LoopEvent. GuiState sends scripts through a view
 * pointer it may not have yet, so evaluate has to work both before and after the view is set.
 */
#include "user/window/gui_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "user/window/loop_event.hpp"
#include "user/window/recording_page_view.hpp"

namespace launcher {
namespace {

TEST(ActiveFile, PercentIsClampedWhenSetAndNaNStays) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    float out;
  };
  // Infinities clamp to the ends like other numbers outside 0 to 100. NaN is not in the table
  // because it equals nothing, itself included, so EXPECT_EQ could not check it.
  const Case cases[] = {{-3, 0}, {0, 0}, {42.5F, 42.5F}, {100, 100}, {150, 100}, {kInf, 100}, {-kInf, 0}};
  for (const auto& c : cases) {
    ActiveFile row;
    row.set_percent(c.in);
    EXPECT_EQ(row.percent, c.out) << c.in;
  }
  ActiveFile row;
  EXPECT_EQ(row.percent, 0);  // a new row starts at 0 with empty texts
  EXPECT_TRUE(row.size_text.empty() && row.downloaded_text.empty() && row.speed_text.empty());
  row.set_percent(std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(std::isnan(row.percent));
}

TEST(GuiState, StartsEmptyAndEvaluatesOnlyWithAView) {
  GuiState state;
  EXPECT_EQ(state.webview, nullptr);
  EXPECT_TRUE(state.active_files.empty());
  EXPECT_FALSE(state.active_files_dirty);
  EXPECT_FALSE(state.pending_update_offer);
  EXPECT_FALSE(state.update_offer_pending);
  EXPECT_FALSE(state.page_loaded);
  EXPECT_EQ(state.tick_count, 0U);
  EXPECT_FALSE(state.preview_page_path);
  // The script is dropped, not kept for later: the view attached below receives only "a();".
  state.evaluate("ignored();");  // no view yet: nothing happens

  testing::RecordingPageView view;
  state.webview = &view;
  state.evaluate("a();");
  EXPECT_EQ(view.scripts, (std::vector<std::string>{"a();"}));
}

TEST(LoopEvent, AlternativesStandInTheirFixedOrder) {
  EXPECT_EQ(static_cast<int>(LoopEvent::Tick), 0);
  EXPECT_EQ(static_cast<int>(LoopEvent::Quit), 1);
  EXPECT_EQ(static_cast<int>(LoopEvent::Minimize), 2);
  EXPECT_EQ(static_cast<int>(LoopEvent::DragWindow), 3);
  EXPECT_EQ(static_cast<int>(LoopEvent::PreviewChanged), 4);
  EXPECT_EQ(static_cast<int>(LoopEvent::PageLoaded), 5);
}

}  // namespace
}  // namespace launcher
