// The layout under long texts of the bundle, the feeds and the game-server panel, at the bundle's
// window size and at a small one: what does not fit is cut with an ellipsis, the window controls stay
// in view and clickable, a long badge never squeezes its row's title, the feed columns never scroll
// sideways.
#include <string>

#include "frontend/user/long_texts.hpp"
#include "frontend/user/page_fixture.hpp"

namespace launcher::testing {
namespace {

using nlohmann::json;

// Geometry of the page, measured in the page: one object of named facts.
constexpr const char* kMeasure = R"JS(
var box = function (e) { var b = e.getBoundingClientRect(); return { l: b.left, r: b.right, t: b.top, b: b.bottom, w: b.width, h: b.height }; };
var hit = function (sel) {
  var e = document.querySelector(sel); var b = box(e);
  var at = document.elementFromPoint(b.l + b.w / 2, b.t + b.h / 2);
  return b.w > 0 && b.l >= 0 && b.r <= window.innerWidth && b.t >= 0 && !!at && e.contains(at);
};
var cut = function (e) {
  var s = getComputedStyle(e);
  return s.textOverflow === 'ellipsis' && s.whiteSpace === 'nowrap' && e.scrollWidth > e.clientWidth;
};
var right = box(document.querySelector('.header-right'));
var links = Array.from(document.querySelectorAll('.header-link')).filter(function (e) { return !e.hidden; });
var rows = Array.from(document.querySelectorAll('.mmorpg-server-row')).map(function (row) {
  var badgeEl = row.querySelector('.mmorpg-server-row__badge');
  var r = box(row), badge = box(badgeEl), title = row.querySelector('.mmorpg-server-row__title');
  var card = box(row.closest('.home-hero__mmorpg-panel'));
  return { badgeShare: badge.w / r.w, badgeWidth: badge.w, badgeInCard: badge.r <= card.r + 0.5 && badge.l >= card.l,
           titleWidth: title.clientWidth, titleLines: Math.round(box(title).h / parseFloat(getComputedStyle(title).lineHeight)),
           badgeCut: cut(badgeEl) };
});
return {
  controls: ['#win-close', '#win-minimize', '#lang-dropdown-trigger'].map(hit),
  titleCut: cut(document.getElementById('project-title')), versionCut: cut(document.getElementById('version-text')),
  titleClear: box(document.getElementById('project-title')).r <= right.l && box(document.getElementById('version-text')).r <= right.l,
  linksClear: box(document.querySelector('.header-links')).r <= right.l &&
              getComputedStyle(document.querySelector('.header-links')).overflow === 'hidden',
  linkCount: links.length,
  rows: rows,
  pageWidth: document.documentElement.scrollWidth <= window.innerWidth
};
)JS";

struct Size {
  int width, height;
};

class PageLayout : public ::testing::TestWithParam<Size> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(page_gui_error.empty()) << page_gui_error;
    PageOptions options;
    options.width = GetParam().width;
    options.height = GetParam().height;
    page = std::make_unique<PageHarness>(options);
    ASSERT_TRUE(page->load_page());
  }
  // The feed container's width and the width of what it holds, with its column open.
  json feed_widths(const std::string& name) {
    page->eval("document.getElementById('" + name + "-toggle-btn').click();");
    page->pump(std::chrono::milliseconds(400));  // the column's width transition
    return page->eval("var c = document.getElementById('" + name + "-container');"
                      "return [c.clientWidth, c.scrollWidth, getComputedStyle(c).overflowX];");
  }
  std::unique_ptr<PageHarness> page;
};

TEST_P(PageLayout, LongTextsAreCutAndTheWindowControlsStayInView) {
  for (const char* lang : {"en", "ru"}) {
    SCOPED_TRACE(lang);
    page->boot(long_text_record(lang));
    page->patch({{"homeHeroServers", long_text_panel()}});
    page->pump(std::chrono::milliseconds(100));
    json m = page->eval(kMeasure);
    EXPECT_EQ(m["controls"], json({true, true, true})) << m.dump();
    EXPECT_EQ(m["titleCut"], true);
    EXPECT_EQ(m["versionCut"], true);
    EXPECT_EQ(m["titleClear"], true);
    EXPECT_EQ(m["linksClear"], true);
    EXPECT_EQ(m["linkCount"], 5);
    EXPECT_EQ(m["pageWidth"], true);
    ASSERT_EQ(m["rows"].size(), 3U);
    for (const auto& row : m["rows"]) {
      // A badge takes at most a third of its row, and the title keeps at least as much room.
      EXPECT_LE(row["badgeShare"].get<double>(), 0.34) << row.dump();
      EXPECT_EQ(row["badgeInCard"], true) << row.dump();
      EXPECT_GE(row["titleWidth"].get<double>(), row["badgeWidth"].get<double>()) << row.dump();
      EXPECT_EQ(row["titleLines"], 1) << row.dump();
    }
    // The two long badges are cut; the short one is shown whole.
    EXPECT_EQ(m["rows"][0]["badgeCut"], true);
    EXPECT_EQ(m["rows"][1]["badgeCut"], true);
    EXPECT_EQ(m["rows"][2]["badgeCut"], false);
    for (const char* feed : {"news", "changelog"}) {
      json w = feed_widths(feed);
      EXPECT_GT(w[0].get<int>(), 100) << feed;
      EXPECT_LE(w[1].get<int>(), w[0].get<int>()) << feed << ": the column scrolls sideways";
      EXPECT_EQ(w[2], "hidden") << feed;
    }
    page->eval("document.getElementById('changelog-toggle-btn').click();");
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PageLayout, ::testing::Values(Size{1200, 750}, Size{820, 560}),
                         [](const auto& p) { return std::to_string(p.param.width) + "x" + std::to_string(p.param.height); });

}  // namespace
}  // namespace launcher::testing
