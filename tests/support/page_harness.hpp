#pragma once
// The launcher's page in a real WebKitGTK view under the tests' own X server, for tests that drive
// it through script. A user script at document start stands in for the host's frozen `window.ipc`
// bridge and records what the page posts (window.__ipcLog); another replaces the clock, the timers
// and the animation frames with a fake that only the test moves on (window.__clock: advance(ms),
// frames(n), set(ms)). Main thread only; one GTK per process (init_gui first).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace launcher::testing {

inline constexpr const char* kPageBaseUri = "https://launcher.invalid/";
// 2026-12-16 12:00:00 UTC.
inline constexpr int64_t kFakeClockStartMs = 1797422400000;

struct PageOptions {
  int width = 1200;
  int height = 750;
  bool fake_clock = true;
  bool bridge = true;  // false: no window.ipc at all
  int64_t clock_start_ms = kFakeClockStartMs;
};

class PageHarness {
 public:
  // Starts the X server, sets up a private HOME and the GUI environment, and initialises GTK.
  // Idempotent; false (reason in `error`) when no display can be had.
  static bool init_gui(std::string* error);
  static void shutdown_gui();

  explicit PageHarness(PageOptions options = {});
  ~PageHarness();
  PageHarness(const PageHarness&) = delete;
  PageHarness& operator=(const PageHarness&) = delete;

  // Loads the HTML under the fixed base URI and waits for the load to finish; false on time-out.
  bool load(const std::string& html, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The built-in page (as embedded in the executable) with a fresh nonce, loaded.
  bool load_page(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Runs a function body (statements, `return` for a value) in the page and gives back its result
  // as JSON (undefined becomes null). A script error fails the current test and gives null.
  nlohmann::json eval(const std::string& body);
  // Calls window.LauncherUI.boot / applyPatch with the JSON.
  void boot(const nlohmann::json& record);
  void patch(const nlohmann::json& patch);

  // The messages the page posted, parsed, in order; and forgetting them.
  std::vector<nlohmann::json> messages();
  std::vector<nlohmann::json> messages(const std::string& cmd);
  void clear_messages();

  // Runs the loop until the body returns a truthy value; false when the limit passes first.
  bool wait_for(const std::string& body, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Runs the loop for some real time (layout, transitions, observers).
  void pump(std::chrono::milliseconds duration);

  // Saves what the view shows as a PNG; false on failure.
  bool snapshot(const std::filesystem::path& png);

  void hide();
  void show();
  WebKitWebView* view() const { return view_; }

 private:
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

  PageOptions options_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  bool load_finished_ = false;
};

// The standard boot record for a page test: English, the real language table, no feeds, no
// panel, two mirrors.
nlohmann::json basic_boot_record();

}  // namespace launcher::testing
