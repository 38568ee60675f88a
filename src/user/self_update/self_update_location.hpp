#pragma once
// Where the new launcher of a self-update offer is fetched from.
#include <string>
#include <string_view>

#include "shared/result.hpp"
#include "shared/updater_version.hpp"

namespace launcher {

// The location of the offer's executable, from its `url` (trimmed) and the source that served it
// (`source_base_url`, classified as an update source; its error text when it does not classify):
//   a local source:  the `url` as the check located it, unchanged (also an http, https or file URL
//                    or an absolute path); an empty `url` gives `default_launcher` below the folder.
//   a remote source: only an https base is accepted. An http or https `url` is used unchanged
//                    (the digest of the offer guards whatever host serves it); a file URL or a
//                    local absolute path is refused (a server never names a file on this
//                    computer); anything else, a leading '/' included, is a path on the server
//                    joined to the base; an empty `url` gives `default_launcher` there.
Result<std::string> launcher_update_location(const UpdaterVersionInfo& offer, std::string_view default_launcher);

}  // namespace launcher
