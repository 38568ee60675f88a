/*
 * Boots the page with the fixture's default record and checks that clicking the minimize button
 * posts exactly one command.
 */
#include "frontend/user/page_fixture.hpp"

namespace launcher::testing {
namespace {

TEST_F(PageTest, BootsAndRecordsMessages) {
  EXPECT_EQ(js("return document.title;"), "Korvex Project");
  click("#win-minimize");
  auto sent = page->messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], nlohmann::json({{"cmd", "minimize"}}));
}

}  // namespace
}  // namespace launcher::testing
