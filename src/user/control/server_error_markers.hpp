#pragma once
// Whether an update error text shows that the update server failed, so that another server may
// work: the texts of the manifest fetch and the file download, of the HTTP client and of the
// system's network errors, as they reach the update job inside the engine's error texts.
#include <span>
#include <string_view>

namespace launcher {

// Searched in the text with every letter lowered, Cyrillic included.
std::span<const std::string_view> server_markers_any_case();

// Searched in the text with only the ASCII letters lowered.
std::span<const std::string_view> server_markers_ascii_case();

// True when the text contains one of the markers above.
bool matches_server_marker(std::string_view error_text);

}  // namespace launcher
