#include "user/window/window_loop.hpp"

#include <algorithm>

#include "user/runtime/logging.hpp"

namespace launcher {

WindowLoop::WindowLoop(GuiState& state, WindowHost& host, LoopProxy& proxy, WindowLoopHooks hooks)
    : state_(state), host_(host), proxy_(proxy), hooks_(std::move(hooks)) {}

void WindowLoop::start(std::string page_html) {
  page_html_ = std::move(page_html);
  load(page_html_);
}

void WindowLoop::load(const std::string& html) {
  host_.load_page(hooks_.prepare_page ? hooks_.prepare_page(html) : html);
}

void WindowLoop::handle(LoopEvent event) {
  if (ending_) return;
  switch (event) {
    case LoopEvent::Tick:
      if (state_.webview == nullptr) return;
      if (state_.page_loaded && hooks_.pump) hooks_.pump();
      if (++state_.tick_count >= POSITION_SAVE_TICKS) {
        state_.tick_count = 0;
        host_.save_position();
      }
      return;
    case LoopEvent::Quit:
      host_.save_position();
      ending_ = true;
      host_.quit_after(std::chrono::milliseconds(0));
      return;
    case LoopEvent::Minimize:
      host_.minimize();
      return;
    case LoopEvent::DragWindow:
      host_.begin_drag();
      return;
    case LoopEvent::PreviewChanged: {
      if (state_.webview == nullptr || !state_.preview_page_path || !hooks_.read_preview_page) return;
      auto text = hooks_.read_preview_page(*state_.preview_page_path);
      if (!text) return;
      reload(std::move(*text));
      return;
    }
    case LoopEvent::PageLoaded:
      first_load_handled_ = true;
      // A reload that began after the first load finished boots its own document once that loads.
      if (!boot_on_next_load_) boot_document();
      if (!shown_) {
        shown_ = true;
        host_.show();
      }
      return;
  }
}

void WindowLoop::on_load_finished() {
  if (!load_announced_) {
    load_announced_ = true;
    // This load's document is the newest: a reload made before it finished replaced the first one.
    boot_on_next_load_ = false;
    proxy_.send(LoopEvent::PageLoaded);
    return;
  }
  // A new document has replaced the booted one: boot it, not the old one (script evaluated right
  // after a new load reaches the document that is going away). While the first load's announcement
  // is still on its way, the announcement boots it.
  if (!boot_on_next_load_) return;
  boot_on_next_load_ = false;
  if (first_load_handled_) boot_document();
}

void WindowLoop::on_close_request() {
  if (ending_) return;
  ending_ = true;
  if (hooks_.send_exit) hooks_.send_exit();
  host_.save_position();
  host_.hide();
  host_.quit_after(CLOSE_GRACE);
}

void WindowLoop::on_web_process_ended() {
  if (ending_) return;
  reload(page_html_);
}

void WindowLoop::on_show_deadline() {
  if (shown_ || ending_) return;
  logging::warn(logging::kGui, "Страница не загрузилась за отведённое время; окно показано без неё");
  shown_ = true;
  host_.show();
}

void WindowLoop::boot_document() {
  state_.page_loaded = true;
  if (state_.webview == nullptr) return;
  state_.evaluate(state_.boot_script);
  if (hooks_.pump) hooks_.pump();
}

void WindowLoop::reload(std::string html) {
  page_html_ = std::move(html);
  // Nothing reaches the new document before its boot record: the events wait in the channel until
  // its load has booted it.
  state_.page_loaded = false;
  boot_on_next_load_ = true;
  load(page_html_);
}

InnerSize window_inner_size(uint32_t bundle_width, uint32_t bundle_height) {
  return {std::max<uint32_t>(bundle_width, 400), std::max<uint32_t>(bundle_height, 300)};
}

}  // namespace launcher
