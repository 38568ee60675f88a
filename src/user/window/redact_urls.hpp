#pragma once
// Hides web addresses in a text meant for the player.
#include <string>
#include <string_view>

namespace launcher {

// Every "http://" or "https://" (case-sensitive, also inside a word) and what follows it up to the
// next ASCII white space (space, tab, line feed, form feed, carriage return; not a vertical tab) or
// the end of the text becomes "…". The white space that ends an address stays; everything else is
// copied unchanged.
std::string redact_urls(std::string_view text);

}  // namespace launcher
