/*
 * Wraps a GTK top-level window and its page view for the event loop. The window is created hidden
 * and realized; attach then adds the view, and restore_position can move the window before show.
 * GTK signals enter through C callbacks that forward to the object: a close request goes to the
 * close handler, and mouse buttons are remembered so that a later drag request from the page can
 * use them. Positions are read and saved only on an X11 display.
 */
#include "user/window/gtk_launcher_window.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "user/runtime/crash_handler.hpp"
#include "user/runtime/logging.hpp"

namespace launcher {
namespace {

constexpr const char* kWindowCss = "window.korvex-launcher { background-color: rgba(25, 30, 40, 1); }";

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  run_guarded([&] { static_cast<GtkLauncherWindow*>(data)->request_close(); });
  return TRUE;  // the loop decides when the window goes
}

// Only GDK_BUTTON_PRESS counts as pressed. GTK's extra double-click event therefore clears the
// held press, as a release does.
gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
  run_guarded([&] {
    static_cast<GtkLauncherWindow*>(data)->note_button(event->type == GDK_BUTTON_PRESS, event->button,
                                                       event->x_root, event->y_root, event->time);
  });
  return FALSE;  // the page gets every click as usual
}

gboolean quit_loop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// The right and bottom edges are exclusive: a monitor at x 1920 with width 1280 ends at 3200. The
// sums are made in 64 bits so that they cannot overflow an int.
ScreenRect rect_of(GdkMonitor* monitor) {
  GdkRectangle r{};
  gdk_monitor_get_geometry(monitor, &r);
  return {r.x, r.y, int64_t{r.x} + r.width, int64_t{r.y} + r.height};
}

void set_icon(GtkWindow* window, std::string_view png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return;
  const bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  // Closed even after a failed write, because a loader has to be closed before its last reference
  // goes. The picture belongs to the loader, so the loader is released only after scaling.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* picture = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (picture != nullptr) {
    // Both axes to 64: the logo is not kept in proportion.
    GdkPixbuf* icon = gdk_pixbuf_scale_simple(picture, 64, 64, GDK_INTERP_BILINEAR);
    if (icon != nullptr) {
      gtk_window_set_icon(window, icon);
      g_object_unref(icon);
    }
  }
  g_object_unref(loader);
}

}  // namespace

Result<std::unique_ptr<GtkLauncherWindow>> GtkLauncherWindow::create(const LauncherWindowOptions& options) {
  std::unique_ptr<GtkLauncherWindow> self(new GtkLauncherWindow());
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return make_error("GTK: не удалось создать окно");
  self->window_ = window;
  // This reference keeps the pointer valid through gtk_widget_destroy until the destructor gives
  // it up.
  g_object_ref_sink(window);
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, options.title.c_str());
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_resizable(w, FALSE);
  // X11 windows end at 32767 pixels; a larger bundle size is taken as that.
  const auto side = [](uint32_t v) { return static_cast<int>(std::min<uint32_t>(v, 32767)); };
  gtk_window_set_default_size(w, side(options.size.width), side(options.size.height));
  gtk_window_set_position(w, GTK_WIN_POS_NONE);
  gtk_window_set_gravity(w, GDK_GRAVITY_NORTH_WEST);

  // Per-pixel alpha only where a compositor blends it; without one transparent pixels turn black.
  GdkScreen* screen = gtk_widget_get_screen(window);
  // The visual has to be chosen before the window is realized below, since the native window is
  // created with it.
  if (screen != nullptr && gdk_screen_is_composited(screen)) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
  }
  gtk_style_context_add_class(gtk_widget_get_style_context(window), "korvex-launcher");
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kWindowCss, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  set_icon(w, options.icon_png);
  // The raw pointer stays right when the unique_ptr is moved to the caller, because the object
  // itself does not move.
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), self.get());
  gtk_widget_realize(window);

  self->position_file_ =
      std::make_unique<WindowPositionFile>(options.state_file, read_window_state(options.state_file));
  return self;
}

GtkLauncherWindow::~GtkLauncherWindow() {
  if (window_ != nullptr) {
    // Handlers go first, so that no signal fired during destruction reaches this object. The view
    // is not owned and must still exist here if one was attached.
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_->widget(), this);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }
}

bool GtkLauncherWindow::can_place() const { return GDK_IS_X11_DISPLAY(gtk_widget_get_display(window_)); }

void GtkLauncherWindow::restore_position() {
  if (!can_place()) return;
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  GdkDisplay* display = gtk_widget_get_display(window_);
  std::vector<ScreenRect> monitors;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) monitors.push_back(rect_of(monitor));
  }
  std::optional<ScreenRect> nearest;
  // The window's centre picks the monitor: x 100 with width 800 tests 500. The primary monitor is
  // the fallback, and `nearest` stays empty if there is none.
  GdkMonitor* near = gdk_display_get_monitor_at_point(display, x + width / 2, y + height / 2);
  if (near == nullptr) near = gdk_display_get_primary_monitor(display);
  if (near != nullptr) nearest = rect_of(near);

  auto corner =
      restored_position(read_window_state(position_file_->path()), {width, height}, monitors, nearest);
  if (corner) gtk_window_move(GTK_WINDOW(window_), static_cast<int>(corner->x), static_cast<int>(corner->y));
}

void GtkLauncherWindow::attach(GtkPageView& view) {
  view_ = &view;
  GtkWidget* widget = view.widget();
  int width = 0, height = 0;
  // A window that cannot be resized takes its size from what its content requests, so the default
  // size is passed on to the view as its minimum.
  gtk_window_get_default_size(GTK_WINDOW(window_), &width, &height);
  gtk_widget_set_size_request(widget, width, height);
  gtk_container_add(GTK_CONTAINER(window_), widget);
  gtk_widget_add_events(widget, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(widget, "button-press-event", G_CALLBACK(on_button), this);
  g_signal_connect(widget, "button-release-event", G_CALLBACK(on_button), this);
  gtk_widget_show(widget);  // the hidden window's view still loads
}

void GtkLauncherWindow::save_position() {
  // A hidden or minimized window is skipped, so that its position does not replace the last one
  // the player saw.
  if (!can_place() || !gtk_widget_get_visible(window_)) return;
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (gdk_window == nullptr || (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0) return;
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  (void)position_file_->save({x, y});
}

void GtkLauncherWindow::minimize() { gtk_window_iconify(GTK_WINDOW(window_)); }

void GtkLauncherWindow::note_button(bool pressed, unsigned button, double root_x, double root_y,
                                    uint32_t time) {
  if (button != 1) return;
  if (pressed) {
    // GDK reports fractional root coordinates while the drag call takes whole pixels: 640.6
    // becomes 641. The event time is kept because the window manager needs that of the original
    // press.
    held_ = Press{button, static_cast<int>(std::lround(root_x)), static_cast<int>(std::lround(root_y)), time};
  } else {
    held_.reset();
  }
}

void GtkLauncherWindow::begin_drag() {
  // The page asks on its mouse-down; once the button is up a drag would follow the mouse with no
  // button held, so only a press that is still down starts one.
  if (!held_) return;
  // The page's request arrives after the GTK event has been handled, so the stored press stands in
  // for it.
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<int>(held_->button), held_->root_x,
                             held_->root_y, held_->time);
  held_.reset();  // the window manager has the pointer now; its release does not reach the view
}

void GtkLauncherWindow::show() {
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkLauncherWindow::hide() { gtk_widget_hide(window_); }

void GtkLauncherWindow::load_page(const std::string& html) {
  if (view_ != nullptr) view_->load(html);
}

void GtkLauncherWindow::quit_after(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) {
    gtk_main_quit();
    return;
  }
  // The timer carries no pointer to the window, so it may fire after the window is gone. It runs
  // once, as quit_loop removes its source.
  g_timeout_add(static_cast<guint>(delay.count()), quit_loop, nullptr);
}

}  // namespace launcher
