#pragma once
// File URLs (RFC 8089, read the way the WHATWG URL standard reads them) and the local paths
// they name. A Windows path comes from a drive letter in the first segment or from a host
// (a UNC path); a POSIX path needs an empty host or "localhost".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/result.hpp"
#include "user/patcher/path_text.hpp"

namespace launcher {

struct FileUrl {
  std::string host;                   // lower case; empty for none and for "localhost"
  std::vector<std::string> segments;  // path segments, dot segments resolved, still percent-encoded
};

// Parses a text that starts with "file://". Query and fragment are dropped. The error is the
// parser's reason ("invalid domain character").
Result<FileUrl> parse_file_url(std::string_view text);

// The path the URL names in the given style, or nothing when it names none: Windows needs a
// host or a drive letter ("C:" or "C|") as the first segment; POSIX refuses any host. Segments
// are percent-decoded; a decoded NUL (and, for Windows, bytes that are not UTF-8) names no path.
std::optional<std::string> file_url_to_path(const FileUrl& url, PathStyle style);

}  // namespace launcher
