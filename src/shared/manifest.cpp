#include "shared/manifest.hpp"

#include <algorithm>
#include <utility>

#include "shared/memory_advice.hpp"

namespace launcher {

ExpectedDigest expected_digest(const FileEntry& entry) {
  if (entry.blake3 && !entry.blake3->empty()) return ExpectedDigest{DigestKind::Blake3, *entry.blake3};
  return ExpectedDigest{DigestKind::Sha256, entry.sha256};
}

namespace {

// How many entries a manifest text holds at most in object form, from its "path" keys: room for
// them is made at once, so that the list is not grown (and copied) a dozen times while it is read
// and holds no spare half at the end. Only a hint: entries in array form grow the list as usual.
size_t entry_count_hint(std::string_view json) {
  constexpr std::string_view kKey = "\"path\"";
  size_t count = 0;
  for (size_t at = json.find(kKey); at != std::string_view::npos; at = json.find(kKey, at + kKey.size())) ++count;
  // The smallest entry, {"path":"","size":0}, takes 21 bytes.
  return std::min(count, json.size() / 21);
}

}  // namespace

Result<Manifest> read_manifest(std::string_view json) {
  Manifest initial;
  initial.files.reserve(entry_count_hint(json));
  advise_huge_pages(initial.files.data(), initial.files.capacity() * sizeof(FileEntry));
  return record::read_json<Manifest>(json, std::move(initial));
}

}  // namespace launcher
