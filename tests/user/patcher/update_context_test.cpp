/*
 * Checks that cancellation is recognised by its message text, and that the test fixture yields a
 * working context whose sent events can be read back.
 */
#include "user/patcher/update_context.hpp"

#include <gtest/gtest.h>

#include "support/process_runner.hpp"
#include "support/update_context_fixture.hpp"

namespace launcher {
namespace {

TEST(UpdateContext, CancellationTextIsRecognised) {
  EXPECT_EQ(cancelled_message(), "Операция отменена");
  // The cancellation text may stand behind a prefix.
  EXPECT_TRUE(is_cancellation_text("Скачивание: Операция отменена"));
  EXPECT_FALSE(is_cancellation_text("Ошибка сети"));
}

TEST(UpdateContext, FixtureReportsThroughTheWindowChannel) {
  testing::TempDir dir;
  testing::ContextFixture f(dir.path().string(), "http://127.0.0.1:1/r/", dir.path().string());
  EXPECT_EQ(get_active_update_url(f.context->active_update_url), "http://127.0.0.1:1/r");
  f.context->send(UiEvent::Log{"строка"});
  // Must hold before seen[0] is read, as indexing an empty list is undefined.
  ASSERT_EQ(f.collected().size(), 1U);
  EXPECT_TRUE(f.seen[0].is<UiEvent::Log>());
  EXPECT_FALSE(f.context->cancelled());
}

}  // namespace
}  // namespace launcher
