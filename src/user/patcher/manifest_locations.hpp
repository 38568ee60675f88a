#pragma once
// Where a manifest may send the engine. A manifest names download locations (`url_override`,
// `base_url`, chunk `url`s); a remote release may only name http or https locations, and a local
// release only files inside its own folder, so a manifest cannot make the launcher read
// arbitrary local files or speak other protocols.
#include <filesystem>
#include <string>
#include <string_view>

#include "shared/manifest.hpp"
#include "shared/result.hpp"
#include "user/patcher/update_source.hpp"

namespace launcher {

// True for an absolute http or https URL that the URL parser accepts (scheme in any case).
bool is_http_location(std::string_view text);

// Checks every location of the manifest against the source it came from:
//   every non-blank chunk `url` must be http or https (chunks are always fetched over HTTP);
//   remote source: a non-blank `base_url` and every non-blank `url_override` must be http or https;
//   local source: every entry's source file (`local_entry_source_path`) must resolve inside the
//   folder.
// Run after reading, together with the path and digest checks.
Status validate_manifest_locations(const Manifest& manifest, const UpdateSource& source);

// `resolve_update_file` for a reference taken from a manifest: the file must lie strictly below
// the folder (file URLs and absolute paths included) and its path may hold no ".." component.
Result<std::string> resolve_manifest_reference(std::string_view folder, std::string_view reference);

// The file a local source holds for an entry: its override when not blank; else, when the
// manifest's base_url is not blank, join_url of base_url and the path (the path URL-encoded when
// base_url is a URL, so the resolver's decoding gives the names back); else folder/game/<path>.
// Each through `resolve_manifest_reference` or `join_within_source`, so it stays in the folder.
Result<std::string> local_entry_source_path(std::string_view folder, std::string_view manifest_base_url,
                                            const FileEntry& entry);

// Refuses anything but a regular file (links are followed): the system's error text when the
// file cannot be looked at, "не является обычным файлом" otherwise. Called before a local source
// file is read.
Status check_local_source_file(const std::filesystem::path& file);

}  // namespace launcher
