#pragma once
// The classic release manifest ("manifest.json"): the release's file list that every step of
// the update engine works on. A pointer-based release is converted into this form as well.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/digest_text.hpp"
#include "shared/record_reader.hpp"
#include "shared/result.hpp"

namespace launcher {

// One content-addressed chunk of a file: a zstd blob named by the BLAKE3 of its plain bytes.
struct CasChunk {
  std::string hash;
  std::string url;
  std::optional<uint64_t> zsize;
};

// One file of the release. `path` stays as the manifest wrote it; the digests read back as written
// (held as 32 bytes when they are lowercase hexadecimal, as a release holds many thousands). The
// members are laid out for size (the byte-aligned digests and flags together); the record's field
// order is that of its Traits below.
struct FileEntry {
  std::string path;
  uint64_t size = 0;
  std::optional<uint64_t> compressed_size;
  std::optional<std::string> url_override;
  std::vector<CasChunk> cas_chunks;
  std::optional<uint64_t> last_update_file;  // "lastUpdateFile"; carried, never acted on
  DigestText sha256;
  std::optional<DigestText> blake3;
  bool compressed = false;
  bool force = false;
};

struct Manifest {
  std::string version;
  std::string base_url;
  bool mandatory_update = false;
  std::vector<FileEntry> files;
};

enum class DigestKind { Sha256, Blake3 };

// The digest a file must have once it is in place: its `blake3` when present and not empty (as
// written), else its `sha256`. Both empty gives the empty text.
struct ExpectedDigest {
  DigestKind kind = DigestKind::Sha256;
  DigestText hex;  // compare with digest_equals
};
ExpectedDigest expected_digest(const FileEntry& entry);

// Reads a whole "manifest.json" document; the JSON reader's error text on failure (the fetch
// wraps it in its own message).
Result<Manifest> read_manifest(std::string_view json);

}  // namespace launcher

namespace launcher::record {

template <>
struct Traits<CasChunk> {
  static constexpr std::string_view name = "struct CasChunk";
  static constexpr std::string_view length = "struct CasChunk with 3 elements";
  static constexpr auto fields = std::make_tuple(required("hash", &CasChunk::hash), required("url", &CasChunk::url),
                                                 defaulted("zsize", &CasChunk::zsize));
};

// In the array form `url_override` must be given (it may be null), so such an array holds at
// least the first six fields.
template <>
struct Traits<FileEntry> {
  static constexpr std::string_view name = "struct FileEntry";
  static constexpr std::string_view length = "struct FileEntry with 10 elements";
  static constexpr auto fields = std::make_tuple(
      required("path", &FileEntry::path), required("size", &FileEntry::size), defaulted("sha256", &FileEntry::sha256),
      defaulted("compressed", &FileEntry::compressed), defaulted("compressed_size", &FileEntry::compressed_size),
      absent_allowed("url_override", &FileEntry::url_override), defaulted("blake3", &FileEntry::blake3),
      defaulted("cas_chunks", &FileEntry::cas_chunks), defaulted("force", &FileEntry::force),
      defaulted("lastUpdateFile", &FileEntry::last_update_file));
};

template <>
struct Traits<Manifest> {
  static constexpr std::string_view name = "struct Manifest";
  static constexpr std::string_view length = "struct Manifest with 4 elements";
  static constexpr auto fields =
      std::make_tuple(required("version", &Manifest::version), required("base_url", &Manifest::base_url),
                      defaulted("mandatory_update", &Manifest::mandatory_update), required("files", &Manifest::files));
};

}  // namespace launcher::record
