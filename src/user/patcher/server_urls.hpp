#pragma once
// Locations on a remote update server. With b the base without trailing '/':
//   release pointer     b/game/current.json, then b/current.json
//   pointer's manifest  b/u, b/u?h=<digest>, then b/game/u (or b/u less "game/")
//   classic manifest    b/game/manifest.json + b/game/manifest.sig, then b/manifest.json + b/manifest.sig
//   game file           b/game/<encoded path> (or the manifest's override / base_url rule)
//   compressed form     the file's location + ".zst", tried first
//   objects and chunks  <data base>/hh/<hash>.zst (shared/content_address.hpp)
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "shared/manifest.hpp"

namespace launcher {

// Suffix of the zstd-compressed form of a published file.
inline constexpr std::string_view kCompressedSuffix = ".zst";

// "{base}/{rel}": base without trailing '/', rel without leading '/' and then with every '\'
// written as '/'. Neither part is trimmed or encoded.
std::string join_url(std::string_view base, std::string_view rel);

// Every byte of the segment that is not an ASCII letter, digit, '-', '.', '_' or '~' as '%'
// and two upper-case hexadecimal digits.
std::string encode_path_segment(std::string_view segment);

// A manifest path in URL form: '\' read as '/', each segment (empty ones kept) encoded.
std::string encode_manifest_path(std::string_view path);

// The remote location of a file: its override when that is not blank (trimmed); else, when the
// manifest's base_url is not blank, join_url of it (as stored) and the encoded path; else
// "{source base}/game/{encoded path}". Encoding the path in the base_url rule as well keeps
// names with spaces, '#', '?' or '%' reaching the server as the file they name.
std::string entry_download_url(std::string_view source_base, std::string_view manifest_base_url,
                               const FileEntry& entry);

struct ManifestLocation {
  std::string manifest;
  std::string signature;
};

// The classic manifest with its signature, in trial order: the "game" pair, then the root pair.
std::array<ManifestLocation, 2> manifest_url_candidates(std::string_view base);

// The release pointer's locations, in trial order.
std::array<std::string, 2> pointer_url_candidates(std::string_view base);

// Where the pointer's manifest may lie, in trial order, without repeats: u, "u?h={digest}", and
// "game/u" (or u less a leading "game/"), each below the base; u is `manifest_url` without
// leading '/', the digest is `manifest_blake3` trimmed.
std::vector<std::string> pointer_manifest_url_candidates(std::string_view base, std::string_view manifest_url,
                                                         std::string_view manifest_blake3);

}  // namespace launcher
