#pragma once
// The launcher's named list of update servers and the address form in which servers are compared.
#include <string>
#include <string_view>
#include <vector>

#include "user/config/launcher_bundle.hpp"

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

}  // namespace launcher
