#pragma once
// The short display label of an update source in status and log lines.
#include <string>
#include <string_view>
#include <vector>

#include "user/config/launcher_bundle.hpp"

namespace launcher {

// The text that names a source in status and log lines: the name of a matching server, else the
// host of a remote base, a translated label for a local folder or an empty source, or the source
// text itself (shortened to its last 47 bytes after "…") when it cannot be classified.
std::string update_source_label(std::string_view language, std::string_view source,
                                const std::vector<UpdateMirrorEntry>& mirrors);

}  // namespace launcher
