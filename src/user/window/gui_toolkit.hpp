#pragma once
// Opens the connection to the display before anything else of the window is built.
#include "shared/result.hpp"

namespace launcher {

// Initialises GTK without letting it call setlocale (the runtime's threads already run, and a new
// locale would switch the number format under them), preferring X11 over Wayland (Wayland lets no
// program place or read its windows). Without a display this fails at once with an error text.
Status init_gui_toolkit();

}  // namespace launcher
