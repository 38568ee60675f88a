#pragma once
// Writes a signed release in the update server's layout, for tests and demos. The folder it
// writes can be served as is (by a test HTTP server or nginx) or used as a local update folder.
//
// Classic layout, below the root:
//   game/manifest.json            the manifest (pretty-printed JSON)
//   game/manifest.sig             Base64 Ed25519 signature over the exact manifest bytes
//   game/<path>                   each file as published ('\' in a manifest path is a folder)
//   game/<path>.zst               its zstd form, when compressed
//   game/data/<hh>/<hash>.zst     the chunk blobs, when chunked
//
// Pointer layout, below the root:
//   game/current.json             the release pointer (schema 2), signed over "<version>\n<blake3>"
//   game/manifests/<version>.json the file-level manifest (schema 3)
//   game/data/<hh>/<hash>.zst     each file compressed whole, named by its BLAKE3
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "shared/release_pointer.hpp"

namespace launcher::testing {

struct ReleaseFile {
  std::string path;  // as the manifest writes it
  std::string content;
};

enum class ReleaseDigest { Blake3, Sha256, Both };

struct ReleaseOptions {
  // The base URL the launcher is given for this release ("http://127.0.0.1:PORT/release"); it
  // goes into chunk URLs and the data base URL. No trailing '/'.
  std::string server_url = "http://127.0.0.1:18080/release";
  std::string version = "1.0.0";
  bool mandatory_update = false;
  std::string base_url;  // classic manifest's base_url
  uint64_t last_update_file = 1700000000;

  bool compress = true;  // classic: write ".zst" forms and mark the entries compressed
  bool chunked = false;  // classic: describe every file by content-addressed chunks
  size_t chunk_size = 64 * 1024;
  ReleaseDigest digest = ReleaseDigest::Blake3;
  int zstd_level = 3;

  bool sign = true;      // classic: write manifest.sig; pointer: fill `sig`
  std::string seed_hex;  // signing key seed; empty: the test key

  // Tamper hooks, each run at the point its name says.
  std::function<void(nlohmann::ordered_json&)> edit_manifest;                     // before serialising and signing
  std::function<void(std::string&)> tamper_manifest_bytes;                        // after signing / hashing
  std::function<void(std::string&)> tamper_signature;                             // the signature text as written
  std::function<void(ReleasePointer&)> edit_pointer;                              // before the pointer is signed
  std::function<void(nlohmann::ordered_json&)> tamper_pointer;                    // after the pointer is signed
  std::function<void(const std::string& hash, std::string& blob)> tamper_object;  // compressed blobs
};

struct BuiltRelease {
  std::filesystem::path root;
  std::string manifest_bytes;  // classic or file-level manifest as written
  std::string signature;       // manifest.sig text, or the pointer's sig
  std::string pointer_bytes;   // pointer layout only
  std::string manifest_url;    // pointer layout only: the pointer's manifest_url
};

// Every regular file below a folder, with '/'-separated relative paths, in sorted order.
std::vector<ReleaseFile> collect_release_files(const std::filesystem::path& folder);

BuiltRelease write_classic_release(const std::filesystem::path& root, const std::vector<ReleaseFile>& files,
                                   const ReleaseOptions& options = {});
BuiltRelease write_pointer_release(const std::filesystem::path& root, const std::vector<ReleaseFile>& files,
                                   const ReleaseOptions& options = {});

// The seed of tests/support/test_signing_key.hex and the public key that test_bundle.toml holds.
std::string test_signing_seed_hex();
std::string test_public_key_hex();

// The public key (64 lowercase hex digits) of a seed, and a padded Base64 signature with it.
std::string public_key_hex_of_seed(std::string_view seed_hex);
std::string sign_base64(std::string_view seed_hex, std::string_view message);

// Bytes that zstd takes to about half their size (16 letters, no pattern), the same for a seed.
std::string noise(size_t n, uint32_t seed = 1);

std::string zstd_compress(std::string_view bytes, int level = 3);
std::string zstd_decompress(std::string_view frame);  // throws on a broken frame
std::string sha256_hex(std::string_view bytes);

}  // namespace launcher::testing
