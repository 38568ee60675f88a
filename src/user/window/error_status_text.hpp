#pragma once
// The activity line shown for a failed run.
#include <string>
#include <string_view>

namespace launcher {

// The status for an error text in a language: the text trimmed, its line breaks turned into spaces
// and every run of white space collapsed into one space; longer than 84 characters (scalar values,
// whole UTF-8 sequences) it keeps 83 and gets "…". Then tr("statusError", error = that text), or
// tr("unknownError") alone when nothing is left.
std::string error_status_text(std::string_view text, std::string_view language);

}  // namespace launcher
