#pragma once
// A UiEvent as one compact JSON object: {"event": the alternative's name, then its fields under
// their own names}, e.g. {"event":"Status","text":"…"} or {"event":"Progress","file_percent":12.5,
// "total_percent":40}. Percentages are written in their shortest single-precision form; a value
// that is not finite is written as null. Text that is not valid UTF-8 is written with U+FFFD.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shared/result.hpp"
#include "user/channels/ui_event.hpp"

namespace launcher {

// The alternative's name ("Status", "MirrorState", …).
std::string_view ui_event_name(const UiEvent& event);

// The event as a JSON object whose members stand in the order above.
nlohmann::ordered_json ui_event_to_json(const UiEvent& event);

// The same written compactly, on one line, without a line feed.
std::string ui_event_json(const UiEvent& event);

// Reads an event back from its object (recorded event streams for tests and benchmarks): the
// named alternative with every field of it, a null percentage as NaN. An error text names what is
// missing or of the wrong type; members it does not know are ignored.
Result<UiEvent> ui_event_from_json(const nlohmann::json& value);

}  // namespace launcher
