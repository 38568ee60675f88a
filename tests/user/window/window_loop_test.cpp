#include "user/window/window_loop.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

namespace launcher {
namespace {

class RecordingView : public PageView {
 public:
  void evaluate(const std::string& script) override { scripts.push_back(script); }
  std::vector<std::string> scripts;
};

class RecordingHost : public WindowHost {
 public:
  void save_position() override { calls.push_back("save"); }
  void minimize() override { calls.push_back("minimize"); }
  void begin_drag() override { calls.push_back("drag"); }
  void show() override { calls.push_back("show"); }
  void hide() override { calls.push_back("hide"); }
  void load_page(const std::string& html) override { calls.push_back("load " + html); }
  void quit_after(std::chrono::milliseconds delay) override {
    calls.push_back("quit after " + std::to_string(delay.count()));
  }
  std::vector<std::string> calls;
};

class RecordingProxy : public LoopProxy {
 public:
  void send(LoopEvent event) override { sent.push_back(event); }
  std::vector<LoopEvent> sent;
};

class WindowLoopTest : public ::testing::Test {
 protected:
  WindowLoopTest() { make_loop(); }

  // A loop on fresh state. The pump leaves its mark among the view's scripts, so that their order
  // shows what reached the page before its boot.
  void make_loop() {
    state = GuiState{};
    state.webview = &view;
    state.boot_script = "boot();";
    WindowLoopHooks hooks;
    hooks.pump = [this] {
      ++pumps;
      view.scripts.push_back("pump");
    };
    hooks.send_exit = [this] { ++exits; };
    hooks.read_preview_page = [this](const std::filesystem::path&) { return preview_text; };
    loop = std::make_unique<WindowLoop>(state, host, proxy, std::move(hooks));
  }

  // Delivers what the view's load callback sent, as the real loop would later.
  void deliver_sent() {
    auto sent = std::move(proxy.sent);
    proxy.sent.clear();
    for (LoopEvent e : sent) loop->handle(e);
  }

  size_t count(const std::string& call) const {
    return std::count(host.calls.begin(), host.calls.end(), call);
  }
  size_t boots() const { return std::count(view.scripts.begin(), view.scripts.end(), "boot();"); }

  GuiState state;
  RecordingView view;
  RecordingHost host;
  RecordingProxy proxy;
  int pumps = 0;
  int exits = 0;
  std::optional<std::string> preview_text = "<p>new</p>";
  std::unique_ptr<WindowLoop> loop;
};

TEST_F(WindowLoopTest, TicksBeforeTheLoadPumpNothingAndSaveOnThe14thAnd28th) {
  loop->start("<p>page</p>");
  EXPECT_EQ(host.calls, std::vector<std::string>{"load <p>page</p>"});
  host.calls.clear();
  std::vector<int> saved_at;
  for (int tick = 1; tick <= 30; ++tick) {
    loop->handle(LoopEvent::Tick);
    if (!host.calls.empty()) saved_at.push_back(tick);
    host.calls.clear();
  }
  EXPECT_EQ(saved_at, (std::vector<int>{14, 28}));
  EXPECT_EQ(pumps, 0);
  EXPECT_EQ(state.tick_count, 2u);
  EXPECT_FALSE(state.page_loaded);
}

TEST_F(WindowLoopTest, WithoutAViewTicksDoNothing) {
  state.webview = nullptr;
  for (int tick = 1; tick <= 14; ++tick) loop->handle(LoopEvent::Tick);
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(state.tick_count, 0u);
}

TEST_F(WindowLoopTest, FirstLoadBootsPumpsAndShowsOnceAndLaterTicksPump) {
  loop->start("<p>page</p>");
  loop->on_load_finished();
  ASSERT_EQ(proxy.sent, std::vector<LoopEvent>{LoopEvent::PageLoaded});
  EXPECT_TRUE(view.scripts.empty());  // nothing before the event is handled
  loop->on_load_finished();           // a second finished load sends nothing more
  deliver_sent();
  EXPECT_TRUE(state.page_loaded);
  EXPECT_EQ(boots(), 1u);
  EXPECT_EQ(pumps, 1);
  EXPECT_EQ(count("show"), 1u);
  loop->handle(LoopEvent::Tick);
  EXPECT_EQ(pumps, 2);
  EXPECT_EQ(boots(), 1u);
}

TEST_F(WindowLoopTest, PreviewReloadBootsTheNewDocumentOnItsLoad) {
  state.preview_page_path = "/x/frontend/user/user-index.html";
  loop->start("<p>page</p>");
  loop->on_load_finished();
  deliver_sent();
  ASSERT_EQ(boots(), 1u);
  host.calls.clear();

  loop->handle(LoopEvent::PreviewChanged);
  EXPECT_EQ(host.calls, std::vector<std::string>{"load <p>new</p>"});
  EXPECT_EQ(boots(), 1u);  // not into the old document
  loop->on_load_finished();
  EXPECT_EQ(boots(), 2u);
  EXPECT_TRUE(proxy.sent.empty());
  loop->on_load_finished();  // any further load: no boot
  EXPECT_EQ(boots(), 2u);
  EXPECT_EQ(count("show"), 0u);  // shown once, at the first load
}

TEST_F(WindowLoopTest, PreviewChangeWithoutAPathOrAnUnreadableFileChangesNothing) {
  loop->start("<p>page</p>");
  loop->on_load_finished();
  deliver_sent();
  host.calls.clear();
  loop->handle(LoopEvent::PreviewChanged);  // no preview page
  state.preview_page_path = "/x/frontend/user/user-index.html";
  preview_text.reset();
  loop->handle(LoopEvent::PreviewChanged);  // cannot be read now
  EXPECT_TRUE(host.calls.empty());
  loop->on_load_finished();
  EXPECT_EQ(boots(), 1u);
}

TEST_F(WindowLoopTest, WebProcessEndReloadsTheSamePageAndBootsIt) {
  loop->start("<p>page</p>");
  loop->on_load_finished();
  deliver_sent();
  host.calls.clear();
  loop->on_web_process_ended();
  EXPECT_EQ(host.calls, std::vector<std::string>{"load <p>page</p>"});
  loop->on_load_finished();
  EXPECT_EQ(boots(), 2u);
}

// A reloaded document (a preview reload, or the same page after its web process ended) gets nothing
// before its boot record: ticks while it loads pump nothing into it, and its own load boots it and
// then pumps what waited. Also when the reload comes while the first load's announcement is still
// on its way: that announcement shows the window but leaves the boot to the new document's load.
TEST_F(WindowLoopTest, AReloadedDocumentGetsNothingBeforeItsBoot) {
  const struct Case {
    const char* name;
    bool before_announcement;
    std::function<void(WindowLoop&)> reload;
  } cases[] = {
      {"preview reload", false, [](WindowLoop& l) { l.handle(LoopEvent::PreviewChanged); }},
      {"web process ended", false, [](WindowLoop& l) { l.on_web_process_ended(); }},
      {"web process ended before the first boot", true, [](WindowLoop& l) { l.on_web_process_ended(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view.scripts.clear();
    host.calls.clear();
    make_loop();
    state.preview_page_path = "/x/frontend/user/user-index.html";
    loop->start("<p>page</p>");
    loop->on_load_finished();
    if (!c.before_announcement) deliver_sent();
    c.reload(*loop);
    view.scripts.clear();
    if (c.before_announcement) deliver_sent();
    for (int tick = 0; tick < 3; ++tick) loop->handle(LoopEvent::Tick);
    EXPECT_TRUE(view.scripts.empty()) << view.scripts.front();
    EXPECT_FALSE(state.page_loaded);
    EXPECT_EQ(count("show"), 1u);

    loop->on_load_finished();
    EXPECT_EQ(view.scripts, (std::vector<std::string>{"boot();", "pump"}));
    loop->handle(LoopEvent::Tick);
    EXPECT_EQ(view.scripts, (std::vector<std::string>{"boot();", "pump", "pump"}));
    loop->on_load_finished();  // any further load: no boot
    EXPECT_EQ(boots(), 1u);
  }
}

TEST_F(WindowLoopTest, QuitSavesAndEndsAtOnce) {
  loop->handle(LoopEvent::Quit);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"save", "quit after 0"}));
  host.calls.clear();
  loop->handle(LoopEvent::Tick);  // an event after the end is dropped
  loop->on_close_request();
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(exits, 0);  // the page's exit command sends Exit itself
}

TEST_F(WindowLoopTest, CloseRequestSendsExitSavesHidesAndEndsSoon) {
  loop->on_close_request();
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"save", "hide", "quit after 300"}));
  loop->on_close_request();
  EXPECT_EQ(exits, 1);
}

TEST_F(WindowLoopTest, MinimizeAndDragGoToTheWindow) {
  loop->handle(LoopEvent::Minimize);
  loop->handle(LoopEvent::DragWindow);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"minimize", "drag"}));
}

TEST_F(WindowLoopTest, ShowDeadlineShowsAHiddenWindowOnceAndTheLoadStillBoots) {
  loop->start("<p>page</p>");
  loop->on_show_deadline();
  loop->on_show_deadline();
  EXPECT_EQ(count("show"), 1u);
  EXPECT_EQ(boots(), 0u);
  loop->on_load_finished();
  deliver_sent();
  EXPECT_EQ(boots(), 1u);
  EXPECT_EQ(count("show"), 1u);
}

TEST(WindowInnerSize, FloorsOf400By300) {
  EXPECT_EQ(window_inner_size(0, 200), (InnerSize{400, 300}));
  EXPECT_EQ(window_inner_size(1200, 750), (InnerSize{1200, 750}));
  EXPECT_EQ(window_inner_size(399, 301), (InnerSize{400, 301}));
  EXPECT_EQ(window_inner_size(UINT32_MAX, 300), (InnerSize{UINT32_MAX, 300}));
}

}  // namespace
}  // namespace launcher
