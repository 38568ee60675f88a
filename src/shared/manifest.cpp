#include "shared/manifest.hpp"

namespace launcher {

ExpectedDigest expected_digest(const FileEntry& entry) {
  if (entry.blake3 && !entry.blake3->empty()) return ExpectedDigest{DigestKind::Blake3, *entry.blake3};
  return ExpectedDigest{DigestKind::Sha256, entry.sha256};
}

Result<Manifest> read_manifest(std::string_view json) { return record::read_json<Manifest>(json); }

}  // namespace launcher
