#pragma once
// Reason phrases of HTTP status codes. libcurl gives none (HTTP/2 has none), so status texts shown to
// the player come from this table.
#include <string>
#include <string_view>

namespace launcher::http {

// The standard reason phrase of a status code ("Not Found" for 404), or an empty view for a code
// without one.
std::string_view status_reason(long status);

// The status as text: its code, a space and its reason phrase ("404 Not Found"), or the code, a
// space and "<unknown status code>" for a code without a standard phrase ("599 <unknown status code>").
std::string status_text(long status);

}  // namespace launcher::http
