#pragma once
// Whether a manifest entry carries a digest that can verify its file. The digest in use is the
// entry's blake3 when that is given and not empty, else its sha256; each chunk hash verifies its
// chunk and also names its cache file and data-store object, so it must be a digest too.
#include "shared/manifest.hpp"
#include "shared/result.hpp"

namespace launcher {

// Refuses an entry whose digest in use is empty or not 64 hexadecimal digits, or one of whose
// chunk hashes is not; the text names the entry's path as written. A malformed sha256 beside a
// usable blake3 is not looked at. Computed digests are compared with `digest_equals`
// (shared/digest_text.hpp), ignoring ASCII letter case. Such an entry cannot be verified: the
// per-file task gives it up without fetching it; the rest of the release is not affected.
Status check_entry_digests(const FileEntry& entry);

}  // namespace launcher
