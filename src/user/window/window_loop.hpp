#pragma once
// The event loop's one handler: what each LoopEvent and each event of the page view does to the
// window. It holds no toolkit code: the window around it is a WindowHost, so the handler is the same
// on every platform and can be driven by tests.
#include <chrono>
#include <functional>
#include <string>

#include "user/window/gui_state.hpp"
#include "user/window/loop_event.hpp"
#include "user/window/loop_proxy.hpp"
#include "user/window/window_host.hpp"

namespace launcher {

inline constexpr uint32_t POSITION_SAVE_TICKS = 14;  // every 14th tick of 50 ms: 700 ms
// After a close request the window is hidden first and the loop ends this much later, so that the
// page can post what it keeps pending (seen markers) on its visibility change.
inline constexpr std::chrono::milliseconds CLOSE_GRACE{300};

struct WindowLoopHooks {
  std::function<void()> pump;       // drains the window's events into the page (once loaded)
  std::function<void()> send_exit;  // tells the controller to end; a failed send is ignored
  // Reads the preview page file for a reload; an error leaves the page on screen as it is.
  std::function<std::optional<std::string>(const std::filesystem::path&)> read_preview_page;
  // Turns a page text into the document that is loaded (a fresh nonce for its script and style
  // before every load); empty: loaded as it is.
  std::function<std::string(const std::string&)> prepare_page;
};

class WindowLoop {
 public:
  WindowLoop(GuiState& state, WindowHost& host, LoopProxy& proxy, WindowLoopHooks hooks);

  // Loads the first page; it is booted once its load has finished.
  void start(std::string page_html);

  void handle(LoopEvent event);

  // Every finished load of the page view. The first one sends LoopEvent::PageLoaded; a later one
  // boots the document that a preview reload or a restart of the web process brought. A reloaded
  // document gets no patch before its boot: the pump stops at the reload and goes on after the boot.
  void on_load_finished();

  // The window manager asks the window to close.
  void on_close_request();

  // The page's web process ended: the page is shown again and booted once it has loaded.
  void on_web_process_ended();

  // The page has not finished loading long after the start: show the window anyway, so the
  // process is never an invisible one that nobody can close.
  void on_show_deadline();

  bool shown() const { return shown_; }
  bool ending() const { return ending_; }

 private:
  // Boots the document on screen and pumps what waited for it; the pump runs from then on.
  void boot_document();
  void reload(std::string html);

  GuiState& state_;
  WindowHost& host_;
  LoopProxy& proxy_;
  WindowLoopHooks hooks_;
  void load(const std::string& html);

  std::string page_html_;        // the page text on screen, for a restart of the web process
  bool load_announced_ = false;      // LoopEvent::PageLoaded was sent (once per run)
  bool first_load_handled_ = false;  // ... and handled
  bool boot_on_next_load_ = false;
  bool shown_ = false;
  bool ending_ = false;
};

// The window's inner size in logical pixels: the bundle's size with floors of 400 x 300.
struct InnerSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const InnerSize&) const = default;
};
InnerSize window_inner_size(uint32_t bundle_width, uint32_t bundle_height);

}  // namespace launcher
