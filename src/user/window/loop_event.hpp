#pragma once
// One wake-up of the window's event loop. The alternatives stand in a fixed order.
#include <cstdint>

namespace launcher {

enum class LoopEvent : uint8_t {
  Tick,            // every 50 ms: pump the window events once the page has loaded
  Quit,            // the page's `exit`: save the position, end the loop
  Minimize,        // the page's `minimize`
  DragWindow,      // the page's `start_drag`: the system moves the window with the mouse
  PreviewChanged,  // the preview page file changed on disk: reload it and boot again
  PageLoaded,      // the page finished loading: boot, pump, show the window
};

}  // namespace launcher
