#pragma once
// The pump that turns the window's events into page patches, called by the window's event loop on
// every tick once the page has loaded (and once right after the load). Main thread only.
#include <chrono>
#include <cstddef>
#include <functional>

#include "user/channels/ui_event_channel.hpp"
#include "user/window/gui_state.hpp"

namespace launcher {

struct PumpOptions {
  // How long one tick may spend taking events. The queue is drained until it is empty or this
  // much time has passed, so a burst of events is shown within a few ticks while the main thread
  // stays free for input and drawing. Checked after each event: at least one event is taken.
  std::chrono::nanoseconds budget = std::chrono::milliseconds(4);
  // The clock the budget is measured on; empty for the steady clock. Tests pass their own.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

struct PumpResult {
  size_t events = 0;        // events taken from the queue
  size_t calls = 0;         // patch calls in the evaluated script
  size_t script_bytes = 0;  // length of the script; 0 when there was nothing to send
  bool budget_spent = false;  // the tick ended on the budget: events may still wait
};

// Takes waiting events (see PumpOptions), applies each to `state` in the interface language
// `state.ui_language` and sends their patches, followed by the active-file list when it changed,
// to `state.webview` in one evaluation (none when there is nothing to send; nothing is evaluated
// without a view, though the state still changes). The page ends in the state that one patch per
// event would give (see TickPatches).
PumpResult pump_ui_events(GuiState& state, UiEventReceiver& events, const PumpOptions& options = {});

}  // namespace launcher
