#pragma once
// The launcher's GTK window: undecorated, not resizable, hidden until the page has loaded, placed
// where the player left it (X11; Wayland lets no program place or read its windows, so there it
// keeps the compositor's place and saves nothing). It is the WindowHost of the event loop.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/result.hpp"
#include "user/window/gtk_page_view.hpp"
#include "user/window/window_host.hpp"
#include "user/window/window_loop.hpp"
#include "user/window/window_position.hpp"

typedef struct _GtkWidget GtkWidget;

namespace launcher {

struct LauncherWindowOptions {
  std::string title;
  InnerSize size;
  std::string_view icon_png;  // the built-in logo; empty: no icon
  std::filesystem::path state_file;
};

class GtkLauncherWindow : public WindowHost {
 public:
  static Result<std::unique_ptr<GtkLauncherWindow>> create(const LauncherWindowOptions& options);
  ~GtkLauncherWindow() override;
  GtkLauncherWindow(const GtkLauncherWindow&) = delete;
  GtkLauncherWindow& operator=(const GtkLauncherWindow&) = delete;

  // Puts the hidden window at its saved place, or centres it on the nearest monitor.
  void restore_position();

  // Adds the view so that it fills the window, and follows its mouse buttons for dragging.
  void attach(GtkPageView& view);

  // The close request of the window manager goes here.
  void set_close_handler(std::function<void()> handler) { close_handler_ = std::move(handler); }

  void save_position() override;
  void minimize() override;
  void begin_drag() override;
  void show() override;
  void hide() override;
  void load_page(const std::string& html) override;
  void quit_after(std::chrono::milliseconds delay) override;

  // Signal bodies (public for the C callbacks).
  void note_button(bool pressed, unsigned button, double root_x, double root_y, uint32_t time);
  void request_close() {
    if (close_handler_) close_handler_();
  }

 private:
  GtkLauncherWindow() = default;
  bool can_place() const;  // the display server lets us set and read positions

  GtkWidget* window_ = nullptr;
  GtkPageView* view_ = nullptr;
  std::unique_ptr<WindowPositionFile> position_file_;
  std::function<void()> close_handler_;
  struct Press {
    unsigned button = 0;
    int root_x = 0;
    int root_y = 0;
    uint32_t time = 0;
  };
  std::optional<Press> held_;  // the primary button pressed on the view and not yet released
};

}  // namespace launcher
