#pragma once
// Checks on the digests of a manifest before it is used: every file must carry a well-formed
// digest, and every chunk hash must be one, because a hash becomes a cache path and a URL.
#include "shared/manifest.hpp"
#include "shared/result.hpp"

namespace launcher {

// Refuses the manifest when an entry has neither `sha256` nor `blake3`, when one of them is not
// empty and not 64 hexadecimal digits, or when a chunk's `hash` is not 64 hexadecimal digits.
// The text names the entry's path as written. Computed digests are compared with
// `digest_equals` (shared/digest_text.hpp), ignoring ASCII letter case.
Status validate_manifest_digests(const Manifest& manifest);

}  // namespace launcher
