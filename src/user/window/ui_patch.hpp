#pragma once
// What each window event does to the window's state and to the page: the page patch (a JSON object
// whose keys say what the page changes; absent keys are left alone) and its script.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "user/channels/ui_event.hpp"
#include "user/window/gui_state.hpp"

namespace launcher {

// "window.LauncherUI.applyPatch(" + the patch as compact JSON + ");". Text that is not valid UTF-8
// is written as U+FFFD; this never throws.
std::string patch_script(const nlohmann::json& patch);

// A percentage as the page gets it: clamped to 0..100 (infinities included), widened to double;
// a NaN becomes null.
nlohmann::json percent_json(float value);

// Consumes the event, updates the window state (the active-file rows, the pending self-update
// offer) and returns its patch; nothing for FileProgress and FileDone, which only change the rows.
// Texts are translated in `language`. The end-of-run events log their line on Launcher::gui.
std::optional<nlohmann::json> ui_event_patch(UiEvent event, std::string_view language, GuiState& state);

// The same as a patch script.
std::optional<std::string> ui_event_to_patch(UiEvent event, std::string_view language, GuiState& state);

// The patch that ends an update run: empties the active-file rows (and clears the dirty flag, as
// the patch carries the empty list), clears the labels, sets the two progress values and stops
// the busy state.
nlohmann::json final_state_patch_value(std::string_view status, std::string_view log, float file_progress,
                                       float total_progress, GuiState& state);
std::string final_state_patch(std::string_view status, std::string_view log, float file_progress,
                              float total_progress, GuiState& state);

// {"activeFiles": every row, in byte order of the paths}. Does not touch the dirty flag.
nlohmann::json active_files_patch(const GuiState& state);

}  // namespace launcher
