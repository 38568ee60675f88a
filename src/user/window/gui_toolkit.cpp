/*
 * Initialises GTK and, when no display opens, reports which display variables were set. The locale
 * and backend calls come before gtk_init_check because they only affect an initialisation still to
 * come.
 */
#include "user/window/gui_toolkit.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

namespace launcher {

Status init_gui_toolkit() {
  gtk_disable_setlocale();
  gdk_set_allowed_backends("x11,wayland");
  // Unlike gtk_init, this returns FALSE instead of ending the process, so the caller gets an error
  // text.
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    std::string where;
    if (display != nullptr && *display != '\0') where += std::string(" DISPLAY=") + display;
    if (wayland != nullptr && *wayland != '\0') where += std::string(" WAYLAND_DISPLAY=") + wayland;
    if (where.empty()) where = " (DISPLAY и WAYLAND_DISPLAY не заданы)";
    return make_error("Не удалось открыть дисплей для окна лаунчера:" + where);
  }
  return {};
}

}  // namespace launcher
