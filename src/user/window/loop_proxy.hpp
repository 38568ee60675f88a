#pragma once
// The way into the window's event loop from any thread. A send after the loop has ended is dropped.
#include "user/window/loop_event.hpp"

namespace launcher {

class LoopProxy {
 public:
  virtual ~LoopProxy() = default;
  // Queues the event for the loop's handler; never runs the handler inside the caller. Safe from
  // any thread, the loop's own included.
  virtual void send(LoopEvent event) = 0;
};

}  // namespace launcher
