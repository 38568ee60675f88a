#pragma once
// The window's state cells. They live on the main thread only and are shared, one handler after
// another, by the loop's handler, the page command dispatcher and the event pump; no lock guards
// them.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "shared/updater_version.hpp"
#include "user/window/page_view.hpp"

namespace launcher {

// One row of the list of files being downloaded.
struct ActiveFile {
  std::string path;
  std::string size_text;  // nothing fills it; it stays empty
  std::string downloaded_text;
  std::string speed_text;
  float percent = 0;  // 0..100 once set; a NaN stays NaN

  // Clamps to 0..100; a NaN is kept as it is.
  void set_percent(float value) {
    percent = std::isnan(value) ? value : std::fmin(std::fmax(value, 0.0F), 100.0F);
  }
};

struct GuiState {
  PageView* webview = nullptr;  // absent until the view is built: nothing is evaluated
  std::string ui_language;
  std::map<std::string, ActiveFile> active_files;  // keyed by path, in byte order
  bool active_files_dirty = false;
  std::optional<UpdaterVersionInfo> pending_update_offer;
  bool update_offer_pending = false;  // the self-update offer modal is the one on screen
  bool page_loaded = false;  // the document on screen has its boot record: the pump may patch it
  uint32_t tick_count = 0;  // 0..13
  std::string boot_script;
  std::optional<std::filesystem::path> preview_page_path;

  // Evaluates the script when the view exists.
  void evaluate(const std::string& script) const {
    if (webview != nullptr) webview->evaluate(script);
  }
};

}  // namespace launcher
