#pragma once
// The page inside the GTK window: a WebKitGTK web view that shows one document of ours and nothing
// else. The page reaches the program only through `window.ipc.postMessage(text)`, a frozen object
// that a user script defines at the start of every top-level document and that forwards string
// messages to a script-message handler. The view refuses every navigation but our own loads
// (links, reloads, history, form posts, dropped files, subframes, new windows), cancels downloads
// and denies permission requests: the message handler cannot tell frames apart, so no other
// document may ever run in the view.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/result.hpp"
#include "user/window/page_view.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace launcher {

// The fixed origin of our page: the same every run, so the page's local storage persists.
inline constexpr std::string_view PAGE_BASE_URI = "https://launcher.invalid/";

struct PageViewCallbacks {
  std::function<void(std::string message)> message;  // a string the page posted, main thread
  std::function<void()> load_finished;               // every finished load
  std::function<void()> web_process_ended;           // the page's web process crashed or was killed
};

class GtkPageView : public PageView {
 public:
  // `data_folder`: where the web view keeps local storage and caches; none keeps nothing on disk.
  static Result<std::unique_ptr<GtkPageView>> create(const std::optional<std::filesystem::path>& data_folder,
                                                     PageViewCallbacks callbacks);
  ~GtkPageView() override;
  GtkPageView(const GtkPageView&) = delete;
  GtkPageView& operator=(const GtkPageView&) = delete;

  void evaluate(const std::string& script) override;

  // Shows the page text as a new document under PAGE_BASE_URI.
  void load(const std::string& html);

  GtkWidget* widget() const;

  // Signal bodies (public for the C callbacks; not for other callers).
  bool decide_navigation(std::string_view uri, bool main_frame_load);
  const PageViewCallbacks& callbacks() const { return callbacks_; }

 private:
  GtkPageView() = default;

  WebKitWebView* view_ = nullptr;
  PageViewCallbacks callbacks_;
  bool own_load_pending_ = false;  // load() was called and its navigation has not been decided yet
};

}  // namespace launcher
