#pragma once
// The file-level manifest that a release pointer names (schema 3): every file is one zstd object
// named by the BLAKE3 of the whole file, below the release's data base URL.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/manifest.hpp"
#include "shared/record_reader.hpp"
#include "shared/result.hpp"

namespace launcher {

// The only file-level manifest schema this launcher reads.
inline constexpr uint32_t kManifestV2Schema = 3;

struct FileEntryV2 {
  std::string relative_path;  // "relativePath"
  std::string hash;
  uint64_t size = 0;
  uint64_t archive_size = 0;      // "archiveSize"
  uint64_t last_update_file = 0;  // "lastUpdateFile"
  bool force = false;
};

struct ManifestV2 {
  uint32_t schema = 0;
  std::string version;
  bool mandatory_update = false;
  std::string data_base_url;
  std::vector<FileEntryV2> files;
};

// Reads a whole file-level manifest document; the JSON reader's error text on failure.
Result<ManifestV2> read_manifest_v2(std::string_view json);

// Location of a file's object: the data base without trailing '/', '/', the hash's two-character
// folder, '/', the hash and ".zst".
std::string v2_object_url(std::string_view data_base_url, std::string_view hash);

// The classic form of a file-level manifest: each file becomes an entry whose single chunk is
// its object, with the object also as its override location and its hash as its BLAKE3.
Manifest convert_manifest_v2(const ManifestV2& manifest);

}  // namespace launcher

namespace launcher::record {

template <>
struct Traits<FileEntryV2> {
  static constexpr std::string_view name = "struct FileEntryV2";
  static constexpr std::string_view length = "struct FileEntryV2 with 6 elements";
  static constexpr auto fields = std::make_tuple(
      required("relativePath", &FileEntryV2::relative_path), required("hash", &FileEntryV2::hash),
      required("size", &FileEntryV2::size), required("archiveSize", &FileEntryV2::archive_size),
      required("lastUpdateFile", &FileEntryV2::last_update_file), defaulted("force", &FileEntryV2::force));
};

template <>
struct Traits<ManifestV2> {
  static constexpr std::string_view name = "struct ManifestV2";
  static constexpr std::string_view length = "struct ManifestV2 with 5 elements";
  static constexpr auto fields =
      std::make_tuple(required("schema", &ManifestV2::schema), required("version", &ManifestV2::version),
                      defaulted("mandatory_update", &ManifestV2::mandatory_update),
                      required("data_base_url", &ManifestV2::data_base_url), required("files", &ManifestV2::files));
};

}  // namespace launcher::record
