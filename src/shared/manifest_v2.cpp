/*
 * Reads the file-level manifest with the record reader and rewrites it in the classic form, so
 * that code working on classic entries can handle it too.
 */
#include "shared/manifest_v2.hpp"

#include "shared/content_address.hpp"

namespace launcher {

Result<ManifestV2> read_manifest_v2(std::string_view json) { return record::read_json<ManifestV2>(json); }

std::string v2_object_url(std::string_view data_base_url, std::string_view hash) {
  return content_object_url(data_base_url, hash);
}

Manifest convert_manifest_v2(const ManifestV2& manifest) {
  Manifest out;
  out.version = manifest.version;
  out.mandatory_update = manifest.mandatory_update;
  out.base_url = manifest.data_base_url;
  out.files.reserve(manifest.files.size());
  for (const auto& file : manifest.files) {
    std::string object = v2_object_url(manifest.data_base_url, file.hash);
    std::vector<CasChunk> chunks;
    // Must stay before the entry below, which moves the object's location out of this variable.
    chunks.push_back(CasChunk{file.hash, object, file.archive_size});
    // With sha256 left empty, check_entry_digests judges the entry by its blake3. The chunk and
    // compressed_size both carry the archive's size, while size is that of the unpacked file.
    FileEntry entry{
        .path = file.relative_path,
        .size = file.size,
        .compressed_size = file.archive_size,
        .url_override = std::move(object),
        .cas_chunks = std::move(chunks),
        .last_update_file = file.last_update_file,
        .sha256 = {},
        .blake3 = file.hash,
        .compressed = true,
        .force = file.force,
    };
    out.files.push_back(std::move(entry));
  }
  return out;
}

}  // namespace launcher
