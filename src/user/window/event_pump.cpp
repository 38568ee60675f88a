/*
 * Drains queued events into one batch of patches within a time budget, then evaluates the batch as
 * a single script.
 */
#include "user/window/event_pump.hpp"

#include <string>
#include <utility>

#include "user/window/tick_patches.hpp"
#include "user/window/ui_patch.hpp"

namespace launcher {

PumpResult pump_ui_events(GuiState& state, UiEventReceiver& events, const PumpOptions& options) {
  auto now = [&] { return options.clock ? options.clock() : std::chrono::steady_clock::now(); };
  PumpResult result;
  TickPatches patches(state.ui_language);
  const auto start = now();
  while (auto event = events.try_receive()) {
    patches.add(std::move(*event), state);
    ++result.events;
    if (now() - start >= options.budget) {
      result.budget_spent = true;
      break;
    }
  }
  // The flag lets many changes in one tick cost one list, added after the event patches; it is
  // cleared even without a view.
  if (state.active_files_dirty) {
    patches.add_active_files(active_files_patch(state));
    state.active_files_dirty = false;
  }
  result.calls = patches.calls().size();
  std::string script = patches.script();
  if (script.empty()) return result;
  result.script_bytes = script.size();
  state.evaluate(script);
  return result;
}

}  // namespace launcher
