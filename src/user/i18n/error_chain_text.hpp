#pragma once
#include <span>
#include <string>
#include <string_view>

namespace launcher {

// One line from an error's display text and the display texts of its causes, nearest cause
// first: each cause is appended after " → " unless the text built so far already ends with it
// (so an empty cause, or one that repeats the tail, is skipped).
std::string error_chain_text(std::string_view text, std::span<const std::string> causes);

}  // namespace launcher
