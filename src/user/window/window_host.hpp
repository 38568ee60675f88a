#pragma once
// What the event loop's handler asks of the window around it: the toolkit's side of the window.
// All of it runs on the main thread.
#include <chrono>
#include <string>

namespace launcher {

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Writes the window's place to the state file when it is on screen and has moved; errors are
  // ignored (the next save tries again).
  virtual void save_position() = 0;
  virtual void minimize() = 0;
  // Lets the window manager move the window with the mouse, while the button that pressed on the
  // page is still down.
  virtual void begin_drag() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  // Shows the page text in the view (a new document, under the fixed base address).
  virtual void load_page(const std::string& html) = 0;
  // Ends the event loop after `delay`; zero ends it as soon as the current handler returns.
  virtual void quit_after(std::chrono::milliseconds delay) = 0;
};

}  // namespace launcher
