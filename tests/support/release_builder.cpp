/*
 * Builds an update server's file tree from in-memory files, in two layouts: a manifest with a
 * separate signature file, or a signed pointer that names a versioned manifest by its BLAKE3
 * digest. Compressed objects go under game/data, named by the hash of their uncompressed bytes.
 * The order of hooks matters in both: edit hooks run before signing, so the signature covers their
 * changes, while tamper hooks run after the hash or signature they are meant to contradict. The
 * returned BuiltRelease holds the manifest, pointer and signature text after those hooks.
 */
#include "support/release_builder.hpp"

#include <openssl/evp.h>
#include <sodium.h>
#include <toml++/toml.h>
#include <zstd.h>

#include <algorithm>
#include <stdexcept>

#include "shared/blake3_digest.hpp"
#include "shared/content_address.hpp"
#include "shared/digest_text.hpp"
#include "shared/unicode_trim.hpp"
#include "support/process_runner.hpp"

namespace launcher::testing {
namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

std::string from_hex(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  size_t len = 0;
  // With no end pointer, sodium_hex2bin accepts only input that is hex pairs throughout, so an odd
  // length or a stray character throws.
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(), hex.size(), nullptr, &len,
                     nullptr) != 0) {
    throw std::runtime_error("bad hex");
  }
  out.resize(len);
  return out;
}

struct KeyPair {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
};

KeyPair key_pair(std::string_view seed_hex) {
  // sodium_init returns 1 when already initialised, so calling this repeatedly is fine; only a
  // negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  std::string seed = from_hex(trim_unicode(seed_hex));
  if (seed.size() != crypto_sign_SEEDBYTES) throw std::runtime_error("seed must be 32 bytes");
  KeyPair kp{};
  // The pair is derived from the seed alone: the same seed gives the same keys on every run.
  crypto_sign_seed_keypair(kp.pk, kp.sk, reinterpret_cast<const unsigned char*>(seed.data()));
  return kp;
}

std::string seed_of(const ReleaseOptions& options) {
  return options.seed_hex.empty() ? test_signing_seed_hex() : options.seed_hex;
}

// '\' in a manifest path is a folder separator on the server as well.
fs::path server_path(const fs::path& root, std::string_view manifest_path) {
  fs::path out = root / "game";
  std::string rel(manifest_path);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  for (const auto& part : fs::path(rel)) {
    // A leading slash yields the part "/" and a trailing one an empty part. Appending "/" would
    // replace the whole path and lose the root. So "\a\b.txt" ends up as root/game/a/b.txt.
    if (part.empty() || part == "/") continue;
    if (part == "..") throw std::runtime_error("release path climbs out: " + std::string(manifest_path));
    out /= part;
  }
  return out;
}

// ordered_json keeps insertion order, so equal documents give equal bytes. Signatures and digests
// are taken over exactly this text, final newline included.
std::string serialise(const ordered_json& doc) { return doc.dump(2) + "\n"; }

// The hash is fixed before the hook runs, so a tampered blob still sits under the original name.
// The blob is returned so that callers record the size actually stored.
std::string write_blob(const fs::path& root, const std::string& hash, std::string blob, const ReleaseOptions& options) {
  if (options.tamper_object) options.tamper_object(hash, blob);
  write_file(root / "game" / "data" / content_object_name(hash), blob);
  return blob;
}

}  // namespace

std::vector<ReleaseFile> collect_release_files(const fs::path& folder) {
  std::vector<ReleaseFile> out;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    if (!item.is_regular_file()) continue;
    out.push_back(ReleaseFile{item.path().lexically_relative(folder).generic_string(), read_file(item.path())});
  }
  // Directory iteration has no set order; sorting by path keeps the manifest's entries the same
  // from run to run.
  std::sort(out.begin(), out.end(), [](const ReleaseFile& a, const ReleaseFile& b) { return a.path < b.path; });
  return out;
}

// Each file is stored plain at its own path, with an optional ".zst" copy beside it and optional
// chunk objects in game/data; its manifest entry describes whichever forms were written.
BuiltRelease write_classic_release(const fs::path& root, const std::vector<ReleaseFile>& files,
                                   const ReleaseOptions& options) {
  ordered_json entries = ordered_json::array();
  for (const auto& file : files) {
    ordered_json e;
    e["path"] = file.path;
    e["size"] = file.content.size();
    // The two digest tests are separate: Blake3 leaves out sha256, Sha256 leaves out blake3, and
    // another value writes both.
    if (options.digest != ReleaseDigest::Blake3) e["sha256"] = sha256_hex(file.content);
    write_file(server_path(root, file.path), file.content);
    if (options.compress) {
      std::string zst = zstd_compress(file.content, options.zstd_level);
      write_file(server_path(root, file.path + ".zst"), zst);
      e["compressed"] = true;
      e["compressed_size"] = zst.size();
    }
    if (options.digest != ReleaseDigest::Sha256) e["blake3"] = blake3_hex(file.content);
    if (options.chunked) {
      ordered_json chunks = ordered_json::array();
      size_t at = 0;
      do {  // an empty file is one empty chunk
        // substr clips the last part: 10 bytes with a chunk_size of 4 give parts of 4, 4 and 2.
        // chunk_size must be above zero, or `at` would never advance through a file with content.
        std::string_view part = std::string_view(file.content).substr(at, options.chunk_size);
        // Hashed before compression, so the name does not depend on the zstd level.
        std::string hash = blake3_hex(part);
        std::string blob = write_blob(root, hash, zstd_compress(part, options.zstd_level), options);
        chunks.push_back(ordered_json{{"hash", hash},
                                      {"url", content_object_url(options.server_url + "/game/data", hash)},
                                      {"zsize", blob.size()}});
        at += part.size();
      } while (at < file.content.size());
      e["cas_chunks"] = std::move(chunks);
    }
    e["lastUpdateFile"] = options.last_update_file;
    entries.push_back(std::move(e));
  }
  ordered_json manifest{{"version", options.version},
                        {"base_url", options.base_url},
                        {"mandatory_update", options.mandatory_update},
                        {"files", std::move(entries)}};
  if (options.edit_manifest) options.edit_manifest(manifest);

  BuiltRelease built;
  built.root = root;
  built.manifest_bytes = serialise(manifest);
  // Signed before the tamper hooks below, so changed manifest bytes no longer match this
  // signature.
  if (options.sign) built.signature = sign_base64(seed_of(options), built.manifest_bytes);
  if (options.tamper_manifest_bytes) options.tamper_manifest_bytes(built.manifest_bytes);
  if (options.tamper_signature) options.tamper_signature(built.signature);
  write_file(root / "game" / "manifest.json", built.manifest_bytes);
  if (options.sign) write_file(root / "game" / "manifest.sig", built.signature);
  return built;
}

// Unlike the classic layout, each file is one compressed object and no plain copy is written.
// Files with equal content share a hash and therefore an object.
BuiltRelease write_pointer_release(const fs::path& root, const std::vector<ReleaseFile>& files,
                                   const ReleaseOptions& options) {
  ordered_json entries = ordered_json::array();
  for (const auto& file : files) {
    std::string hash = blake3_hex(file.content);
    std::string blob = write_blob(root, hash, zstd_compress(file.content, options.zstd_level), options);
    entries.push_back(ordered_json{{"relativePath", file.path},
                                   {"hash", hash},
                                   {"size", file.content.size()},
                                   {"archiveSize", blob.size()},
                                   {"lastUpdateFile", options.last_update_file}});
  }
  ordered_json manifest{{"schema", 3},
                        {"version", options.version},
                        {"mandatory_update", options.mandatory_update},
                        {"data_base_url", options.server_url + "/game/data"},
                        {"files", std::move(entries)}};
  if (options.edit_manifest) options.edit_manifest(manifest);

  BuiltRelease built;
  built.root = root;
  built.manifest_bytes = serialise(manifest);
  built.manifest_url = "game/manifests/" + options.version + ".json";

  // The digest is taken before tamper_manifest_bytes runs, so a tampered manifest contradicts the
  // pointer. The pointer's schema number, 2, is separate from the manifest's 3.
  ReleasePointer pointer{2, options.version, blake3_hex(built.manifest_bytes), built.manifest_url, ""};
  if (options.tamper_manifest_bytes) options.tamper_manifest_bytes(built.manifest_bytes);
  if (options.edit_pointer) options.edit_pointer(pointer);
  // Follows an edited pointer, although the manifest itself is still written under
  // options.version.
  built.manifest_url = pointer.manifest_url;
  // Must come after edit_pointer, so that an edited pointer still carries a matching signature.
  if (options.sign) pointer.sig = sign_base64(seed_of(options), pointer_signed_message(pointer));
  if (options.tamper_signature) options.tamper_signature(pointer.sig);
  built.signature = pointer.sig;

  ordered_json doc{{"schema", pointer.schema},
                   {"manifest_version", pointer.manifest_version},
                   {"manifest_blake3", pointer.manifest_blake3},
                   {"manifest_url", pointer.manifest_url},
                   {"sig", pointer.sig}};
  // Changes only the written document; built.signature and built.manifest_url keep the values from
  // before.
  if (options.tamper_pointer) options.tamper_pointer(doc);
  built.pointer_bytes = serialise(doc);
  write_file(root / "game" / "manifests" / (options.version + ".json"), built.manifest_bytes);
  write_file(root / "game" / "current.json", built.pointer_bytes);
  return built;
}

std::string test_signing_seed_hex() {
  std::string text = read_file(fs::path(LAUNCHER_TEST_SUPPORT_DIR) / "test_signing_key.hex");
  return std::string(trim_unicode(text));
}

std::string test_public_key_hex() {
  auto table = toml::parse_file((fs::path(LAUNCHER_TEST_SUPPORT_DIR) / "test_bundle.toml").string());
  // A key that is absent or not a string gives "".
  return std::string(table["manifest_public_key"].value_or(std::string()));
}

std::string public_key_hex_of_seed(std::string_view seed_hex) {
  KeyPair kp = key_pair(seed_hex);
  return to_hex_lower(kp.pk, sizeof kp.pk);
}

std::string sign_base64(std::string_view seed_hex, std::string_view message) {
  KeyPair kp = key_pair(seed_hex);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), kp.sk);
  // The encoded length counts the closing NUL: a 64-byte signature needs 88 characters plus one,
  // and the resize below drops that one.
  std::string out(sodium_base64_ENCODED_LEN(sizeof sig, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Repeatable filler from a linear congruential generator that wraps at 32 bits. Equal seeds give
// equal text, and a shorter result is a prefix of a longer one.
std::string noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525U + 1013904223U;
    // Takes the top byte because the low bits of such a generator repeat quickly. With seed 0 the
    // first x is 0x3C6EF35F: 0x3C is 60, 60 % 16 is 12, so the first letter is 'm'. Letters run
    // from 'a' to 'p'.
    s[i] = static_cast<char>((x >> 24) % 16 + 'a');
  }
  return s;
}

std::string zstd_compress(std::string_view bytes, int level) {
  // The bound covers the worst case, so incompressible or empty input fits too.
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), level);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

std::string zstd_decompress(std::string_view frame) {
  unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  // The output is sized from the frame header, so a frame that does not state its content size is
  // refused. zstd_compress's one-shot call records it.
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) throw std::runtime_error("bad zstd frame");
  std::string out(size, '\0');
  size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return to_hex_lower(digest, len);
}

}  // namespace launcher::testing
