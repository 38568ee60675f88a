#pragma once
// Parsing of absolute URLs through libcurl's URL API: the scheme comes back in lower case, dot
// segments of the path are resolved, percent-escapes stay encoded, and spaces or bytes outside
// ASCII are percent-encoded.
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/result.hpp"

namespace launcher {

struct UrlParts {
  std::string scheme;  // "https"
  std::string host;
  uint16_t port = 0;  // the explicit port, else the scheme's default (80, 443); 0 when there is neither
  std::string path;   // "/game/data/x.bin", never empty
};

// The parts of a URL, or the URL parser's reason text ("No host part in the URL").
Result<UrlParts> parse_url_parts(std::string_view url);

}  // namespace launcher
