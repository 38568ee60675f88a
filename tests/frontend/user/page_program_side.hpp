#pragma once
// The program's side of a page under test: what the page posts goes to the launcher's own command
// dispatcher, and the window's events come back to the page as patches through the launcher's own
// event pump, as in the window, only driven by the test (serve()).
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "support/env_map.hpp"
#include "support/page_harness.hpp"
#include "support/process_runner.hpp"
#include "user/channels/ui_event_channel.hpp"
#include "user/channels/worker_command_channel.hpp"
#include "user/feeds/page_feed_fetch.hpp"
#include "user/window/event_pump.hpp"
#include "user/window/gui_state.hpp"
#include "user/window/page_commands.hpp"

namespace launcher::testing {

class ProgramSide {
 public:
  // Feed requests are served from `feeds`.
  ProgramSide(PageHarness& page, FeedAddresses feeds) : page_(page), view_(page) {
    auto [command_tx, command_rx] = make_worker_command_channel(io_.get_executor());
    command_rx_ = std::make_unique<WorkerCommandReceiver>(std::move(command_rx));
    const auto env = env_from({{"APPDATA", (dir_.path() / "roaming").string()},
                               {"LOCALAPPDATA", (dir_.path() / "local").string()}});
    state_.webview = &view_;
    state_.ui_language = "en";
    feed_fetch_ = std::make_unique<PageFeedFetch>(std::move(feeds), pool_, channel_.first);
    PageCommandTargets targets;
    targets.gui = &state_;
    targets.loop = &loop_;
    targets.commands = command_tx;
    targets.events = channel_.first;
    targets.settings = std::make_shared<SharedSettings>(LauncherSettings{4, true, "en", ""}, env);
    targets.fetch_feed = [this](std::string_view feed) { (void)feed_fetch_->request(feed); };
    targets.env = env;
    commands_ = std::make_unique<PageCommands>(std::move(targets));
  }

  // Hands what the page posted since the last call to the dispatcher, then pumps the waiting events
  // into the page.
  void serve() {
    auto posted = page_.eval("return window.__ipcLog.splice(0, window.__ipcLog.length);");
    if (posted.is_array()) {
      for (const auto& text : posted) commands_->handle_ipc_message(text.get<std::string>());
    }
    (void)pump_ui_events(state_, channel_.second);
  }

  // Serves until the page's condition holds; false when the limit passes first.
  bool serve_until(const std::string& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      serve();
      auto v = page_.eval(condition);
      if (v.is_boolean() && v.get<bool>()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      page_.pump(std::chrono::milliseconds(20));
    }
  }

 private:
  class HarnessView : public PageView {
   public:
    explicit HarnessView(PageHarness& page) : page_(page) {}
    void evaluate(const std::string& script) override { (void)page_.eval(script); }

   private:
    PageHarness& page_;
  };
  class IgnoredLoop : public LoopProxy {
   public:
    void send(LoopEvent) override {}
  };

  PageHarness& page_;
  TempDir dir_;
  HarnessView view_;
  IgnoredLoop loop_;
  GuiState state_;
  asio::io_context io_;
  asio::thread_pool pool_{2};
  std::pair<UiEventSender, UiEventReceiver> channel_ = make_ui_event_channel();
  std::unique_ptr<WorkerCommandReceiver> command_rx_;
  std::unique_ptr<PageFeedFetch> feed_fetch_;
  std::unique_ptr<PageCommands> commands_;
};

}  // namespace launcher::testing
