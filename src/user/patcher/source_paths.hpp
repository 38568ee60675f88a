#pragma once
// Paths inside a local update folder: the classic manifest and its signature, files that a
// reference names, and relative paths kept below the folder. Pure text work in a path style;
// the native style gives the paths this system opens.
#include <string>
#include <string_view>

#include "shared/result.hpp"
#include "user/patcher/path_text.hpp"

namespace launcher {

// folder/game/manifest.json
std::string local_manifest_path(std::string_view folder, PathStyle style = kNativePathStyle);

// The manifest path with its extension changed to "sig": folder/game/manifest.sig
std::string local_manifest_signature_path(std::string_view folder, PathStyle style = kNativePathStyle);

// The folder with the components of rel appended as plain names. Both separators are read; a
// drive or share prefix, the root and "." are skipped; ".." is refused. The result always lies
// below the folder.
Result<std::string> join_within_source(std::string_view folder, std::string_view rel,
                                       PathStyle style = kNativePathStyle);

// The file a reference names for a local source:
//   "file://…"            the path the URL names (the folder plays no part);
//   "http://", "https://" the URL's normalised path, percent-decoded, below the folder (host,
//                         query and fragment play no part; a decoded '/', '\' or NUL is refused);
//   an absolute path      the reference itself;
//   anything else         join_within_source of the folder and the reference.
// References that come from a manifest must also stay inside the folder: see
// manifest_locations.hpp.
Result<std::string> resolve_update_file(std::string_view folder, std::string_view reference,
                                        PathStyle style = kNativePathStyle);

}  // namespace launcher
