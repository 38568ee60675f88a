// Round trips of the test release builder through the launcher's own readers and checks, so
// that tests built on it exercise the real server layout.
#include "support/release_builder.hpp"

#include <gtest/gtest.h>

#include "shared/blake3_digest.hpp"
#include "shared/manifest.hpp"
#include "shared/manifest_digests.hpp"
#include "shared/manifest_signature.hpp"
#include "shared/manifest_v2.hpp"
#include "shared/release_pointer.hpp"
#include "support/process_runner.hpp"
#include "user/patcher/manifest_locations.hpp"
#include "user/patcher/relative_path.hpp"
#include "user/patcher/server_urls.hpp"
#include "user/patcher/source_paths.hpp"
#include "user/patcher/update_source.hpp"

namespace launcher::testing {
namespace {

namespace fs = std::filesystem;

// Nothing needs to listen at this address: served() turns each URL into a path below the temporary
// folder and reads the file there.
const std::string kServer = "http://127.0.0.1:9/release";

std::vector<ReleaseFile> sample_files() {
  // 300 KiB is chosen against the 100 KiB chunk size used below, so this file spans three chunks.
  // The bytes repeat only after 253 positions (0, 76, 152, 228, 51 and so on), so a shifted or
  // misplaced piece shows up in the comparison.
  std::string big(300 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 253);
  // The names cover a backslash separator, a space and "#" that need care in a URL, and Cyrillic
  // letters in UTF-8. The order matters, as the chunk test looks up the large file at index 1 and
  // the empty one at index 2.
  return {{"bin\\game.exe", "MZ executable"},
          {"data/maps/town 1#.bsp", big},
          {"empty.txt", ""},
          {"\xD0\xB8\xD0\xB3\xD1\x80\xD0\xB0/readme.txt", "привет"}};
}

// The file a server URL of this release names below the temporary folder (the release lies in
// its "release" subfolder, like the path of kServer).
std::string served(const TempDir& dir, const std::string& url) {
  auto path = resolve_update_file(dir.path().native(), url);
  // An unresolved URL is recorded as a failure here, because the empty string returned for it
  // would equal the content of the empty sample file.
  EXPECT_TRUE(path.ok()) << url << ": " << (path.ok() ? "" : path.error());
  return path.ok() ? read_file(*path) : std::string();
}

// Fetches the manifest by its first candidate URL, checks the signature over the raw bytes, then
// parses them and runs the path, digest and location checks. A manifest that cannot be parsed
// comes back empty, so callers must compare the file count before they index into it.
Manifest read_checked_classic(const TempDir& dir, const BuiltRelease& built) {
  const auto pair = manifest_url_candidates(kServer)[0];
  const std::string bytes = served(dir, pair.manifest);
  EXPECT_EQ(bytes, built.manifest_bytes);
  auto status = verify_manifest_signature(bytes, served(dir, pair.signature), test_public_key_hex());
  EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error());
  auto manifest = read_manifest(bytes);
  EXPECT_TRUE(manifest.ok()) << (manifest.ok() ? "" : manifest.error());
  if (!manifest.ok()) return {};
  auto source = parse_update_source(kServer);
  EXPECT_TRUE(validate_manifest_paths(manifest->files).ok());
  for (const auto& e : manifest->files) EXPECT_TRUE(check_entry_digests(e).ok()) << e.path;
  EXPECT_TRUE(validate_manifest_locations(*manifest, *source).ok());
  return *manifest;
}

TEST(ReleaseBuilder, TestKeyMatchesTheTestBundle) {
  // If seed and public key were no pair, each later check of a good signature would fail for that
  // reason alone. The 64 hex digits stand for a 32-byte key.
  EXPECT_EQ(public_key_hex_of_seed(test_signing_seed_hex()), test_public_key_hex());
  EXPECT_EQ(test_public_key_hex().size(), 64u);
}

TEST(ReleaseBuilder, ClassicLayoutRoundTrip) {
  for (ReleaseDigest digest : {ReleaseDigest::Blake3, ReleaseDigest::Sha256, ReleaseDigest::Both}) {
    TempDir dir;
    ReleaseOptions options;
    options.server_url = kServer;
    options.digest = digest;
    options.version = "2.5";
    options.mandatory_update = true;
    const auto files = sample_files();
    BuiltRelease built = write_classic_release(dir / "release", files, options);
    Manifest m = read_checked_classic(dir, built);
    EXPECT_EQ(m.version, "2.5");
    EXPECT_TRUE(m.mandatory_update);
    ASSERT_EQ(m.files.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      const FileEntry& e = m.files[i];
      EXPECT_EQ(e.path, files[i].path);
      EXPECT_EQ(e.size, files[i].content.size());
      EXPECT_TRUE(e.compressed);
      ExpectedDigest expected = expected_digest(e);
      // Only the SHA-256 release is checked by SHA-256. An entry that carries both digests is
      // expected to be checked by BLAKE3.
      if (digest == ReleaseDigest::Sha256) {
        EXPECT_EQ(expected.kind, DigestKind::Sha256);
        EXPECT_EQ(expected.hex, sha256_hex(files[i].content));
      } else {
        EXPECT_EQ(expected.kind, DigestKind::Blake3);
        EXPECT_EQ(expected.hex, blake3_hex(files[i].content));
      }
      const std::string url = entry_download_url(kServer, m.base_url, e);
      EXPECT_EQ(served(dir, url), files[i].content) << url;
      // The compressed copy lies beside the plain file under the same URL plus the suffix.
      // compressed_size is the size of that copy, while size stays that of the plain content.
      const std::string zst = served(dir, url + std::string(kCompressedSuffix));
      EXPECT_EQ(zst.size(), e.compressed_size);
      EXPECT_EQ(zstd_decompress(zst), files[i].content);

      // The same folder read as a local update source.
      auto local = local_entry_source_path((dir / "release").native(), m.base_url, e);
      ASSERT_TRUE(local.ok()) << local.error();
      EXPECT_EQ(read_file(*local), files[i].content);
    }
    auto as_local = parse_update_source((dir / "release").native());
    // The manifest was built for the server URL, yet its locations must also pass when the release
    // folder itself is the source.
    EXPECT_TRUE(validate_manifest_locations(m, *as_local).ok());
    EXPECT_EQ(read_file(local_manifest_path((dir / "release").native())), built.manifest_bytes);
  }
}

TEST(ReleaseBuilder, ChunkedAndUncompressed) {
  TempDir dir;
  ReleaseOptions options;
  options.server_url = kServer;
  // This leaves out the compressed copies beside the files; the chunk blobs are still
  // zstd-compressed, as the decompression below shows.
  options.compress = false;
  options.chunked = true;
  options.chunk_size = 100 * 1024;
  const auto files = sample_files();
  BuiltRelease built = write_classic_release(dir / "release", files, options);
  Manifest m = read_checked_classic(dir, built);
  ASSERT_EQ(m.files.size(), files.size());
  EXPECT_EQ(m.files[1].cas_chunks.size(), 3u);  // 300 KiB in 100 KiB chunks
  EXPECT_EQ(m.files[2].cas_chunks.size(), 1u);  // the empty file
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_FALSE(m.files[i].compressed);
    EXPECT_FALSE(fs::exists(dir / "release" / "game" / (files[i].path + ".zst")));
    std::string assembled;
    for (const auto& chunk : m.files[i].cas_chunks) {
      std::string blob = served(dir, chunk.url);
      // zsize counts the compressed blob, whereas the hash is taken over the plain bytes, so the
      // hash can be checked only after decompression.
      EXPECT_EQ(blob.size(), chunk.zsize);
      std::string plain = zstd_decompress(blob);
      EXPECT_EQ(blake3_hex(plain), chunk.hash);
      // Chunks carry no position that is used here: their order in the list alone puts the file
      // together.
      assembled += plain;
    }
    EXPECT_EQ(assembled, files[i].content);
  }
}

TEST(ReleaseBuilder, PointerLayoutRoundTrip) {
  TempDir dir;
  ReleaseOptions options;
  options.server_url = kServer;
  options.version = "3.1.4";
  const auto files = sample_files();
  BuiltRelease built = write_pointer_release(dir / "release", files, options);

  // Follows the chain of this layout: the signature covers the pointer's values, the pointer holds
  // the BLAKE3 of the manifest, and the manifest names the objects. Each link is checked before
  // the next one is used.
  const std::string pointer_bytes = served(dir, pointer_url_candidates(kServer)[0]);
  auto pointer = read_release_pointer(pointer_bytes);
  ASSERT_TRUE(pointer.ok()) << pointer.error();
  EXPECT_EQ(pointer->schema, kReleasePointerSchema);
  EXPECT_EQ(pointer->manifest_url, "game/manifests/3.1.4.json");
  // The signed message is rebuilt from the parsed values, so it is not the pointer file's raw text
  // that is verified.
  auto signed_ok = verify_manifest_signature(pointer_signed_message(*pointer), pointer->sig, test_public_key_hex());
  EXPECT_TRUE(signed_ok.ok()) << signed_ok.error();

  auto candidates = pointer_manifest_url_candidates(kServer, pointer->manifest_url, pointer->manifest_blake3);
  const std::string bytes = served(dir, candidates[0]);
  EXPECT_EQ(bytes, built.manifest_bytes);
  EXPECT_EQ(blake3_hex(bytes), pointer->manifest_blake3);

  auto v2 = read_manifest_v2(bytes);
  ASSERT_TRUE(v2.ok()) << v2.error();
  EXPECT_EQ(v2->schema, kManifestV2Schema);
  // Conversion gives the same Manifest type as the classic layout, so the same path, digest and
  // location checks apply to it.
  Manifest m = convert_manifest_v2(*v2);
  auto source = parse_update_source(kServer);
  EXPECT_TRUE(validate_manifest_paths(m.files).ok());
  for (const auto& e : m.files) EXPECT_TRUE(check_entry_digests(e).ok()) << e.path;
  EXPECT_TRUE(validate_manifest_locations(m, *source).ok());
  ASSERT_EQ(m.files.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const FileEntry& e = m.files[i];
    EXPECT_EQ(e.path, files[i].path);
    // Each file is a single object here, even the empty one, so the entry's own URL and compressed
    // size describe the whole blob.
    ASSERT_EQ(e.cas_chunks.size(), 1u);
    const std::string blob = served(dir, *e.url_override);
    EXPECT_EQ(blob.size(), e.compressed_size);
    EXPECT_EQ(zstd_decompress(blob), files[i].content);
    EXPECT_EQ(expected_digest(e).hex, blake3_hex(files[i].content));
  }
}

TEST(ReleaseBuilder, TamperHooks) {
  const auto files = sample_files();
  {
    TempDir dir;
    ReleaseOptions options;
    options.server_url = kServer;
    // These three bytes are the UTF-8 byte order mark. The JSON after them is unchanged, but the
    // signature covers the exact bytes and must fail.
    options.tamper_manifest_bytes = [](std::string& bytes) { bytes.insert(0, "\xEF\xBB\xBF"); };
    BuiltRelease built = write_classic_release(dir / "release", files, options);
    auto status = verify_manifest_signature(built.manifest_bytes, built.signature, test_public_key_hex());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), signature_invalid_error());
  }
  {
    TempDir dir;
    ReleaseOptions options;
    options.server_url = kServer;
    // Padded base64 has a length divisible by four, so losing one character makes the text
    // undecodable. The expected error is therefore the decoding one and not that of a wrong
    // signature.
    options.tamper_signature = [](std::string& sig) { sig.pop_back(); };
    BuiltRelease built = write_classic_release(dir / "release", files, options);
    auto status = verify_manifest_signature(read_file(dir / "release/game/manifest.json"),
                                            read_file(dir / "release/game/manifest.sig"), test_public_key_hex());
    ASSERT_FALSE(status.ok());
    // With position 0, rfind can match only at the very start, so a result of 0 means that the
    // text has this prefix; the wording after it is left open.
    EXPECT_EQ(status.error().rfind("Ошибка декодирования подписи (base64): ", 0), 0u) << status.error();
  }
  {
    TempDir dir;
    ReleaseOptions options;
    options.server_url = kServer;
    options.sign = false;
    write_classic_release(dir / "release", files, options);
    EXPECT_FALSE(fs::exists(dir / "release/game/manifest.sig"));
  }
  {
    // The pointer's values are signed as written; a later edit breaks the signature, and a
    // damaged object no longer matches its name.
    TempDir dir;
    ReleaseOptions options;
    options.server_url = kServer;
    options.edit_pointer = [](ReleasePointer& p) { p.manifest_blake3 += " "; };
    options.tamper_pointer = [](nlohmann::ordered_json& doc) { doc["manifest_version"] = "9.9"; };
    // The replacement is itself valid zstd data, so decompression succeeds and only the comparison
    // of hashes shows the change.
    options.tamper_object = [](const std::string&, std::string& blob) { blob = zstd_compress("evil"); };
    options.edit_manifest = [](nlohmann::ordered_json& doc) { doc["files"][0]["force"] = true; };
    BuiltRelease built = write_pointer_release(dir / "release", files, options);
    auto pointer = read_release_pointer(built.pointer_bytes);
    ASSERT_TRUE(pointer.ok());
    EXPECT_EQ(pointer->manifest_blake3.back(), ' ');
    // The version now in the pointer is not the one that was signed, so the message rebuilt from
    // it no longer fits the signature.
    EXPECT_FALSE(verify_manifest_signature(pointer_signed_message(*pointer), pointer->sig, test_public_key_hex()).ok());
    auto v2 = read_manifest_v2(built.manifest_bytes);
    ASSERT_TRUE(v2.ok());
    EXPECT_TRUE(v2->files[0].force);
    Manifest m = convert_manifest_v2(*v2);
    EXPECT_NE(blake3_hex(zstd_decompress(served(dir, m.files[0].cas_chunks[0].url))), m.files[0].cas_chunks[0].hash);
  }
}

TEST(ReleaseBuilder, CollectsAFolder) {
  TempDir src;
  // Written in reverse order on purpose: the result must come sorted by path, with names relative
  // to the folder and "/" between their parts.
  write_file(src / "b/c.txt", "c");
  write_file(src / "a.txt", "a");
  auto files = collect_release_files(src.path());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "a.txt");
  EXPECT_EQ(files[1].path, "b/c.txt");
  EXPECT_EQ(files[1].content, "c");
}

}  // namespace
}  // namespace launcher::testing
