#pragma once
// The launcher's named list of update servers, the address form in which servers are compared,
// and the short display label of an update source.
#include <string>
#include <string_view>
#include <vector>

#include "user/launcher_bundle.hpp"

namespace launcher {

// Trimmed, then every '/' at the end removed ("a /" gives "a ").
std::string trim_trailing_slashes(std::string_view text);

// The bundle's named servers (`update_mirrors`) when any is usable, else "Primary" for
// `update_server_url` and "Mirror N" for the N-th entry of `mirrors`. Addresses are in the form of
// trim_trailing_slashes, never empty, never repeated.
std::vector<UpdateMirrorEntry> mirror_list(const LauncherBundle& bundle);

// The addresses a player may pick by hand: the urls of mirror_list, in its order. Computed by the
// same selection, so the two never disagree.
std::vector<std::string> allowed_update_urls(const LauncherBundle& bundle);

// The text that names a source in status and log lines: the name of a matching server, else the
// host of a remote base, a translated label for a local folder or an empty source, or the source
// text itself (shortened to its last 47 bytes after "…") when it cannot be classified.
std::string update_source_label(std::string_view language, std::string_view source,
                                const std::vector<UpdateMirrorEntry>& mirrors);

}  // namespace launcher
