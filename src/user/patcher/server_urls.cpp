/*
 * Builds the addresses an update run asks for, as plain text work without network access. Bases
 * lose their trailing slashes before anything is appended, so a base written with or without one
 * gives the same address. The candidate functions return locations in the order to try them and
 * leave it to the caller to find the one that answers. Percent-encoding is applied to the paths of
 * manifest entries, while the pointer's manifest reference is used as given.
 */
#include "user/patcher/server_urls.hpp"

#include <algorithm>

#include "shared/percent_encoding.hpp"
#include "shared/unicode_trim.hpp"
#include "user/patcher/update_source.hpp"

namespace launcher {
namespace {

std::string_view strip_leading_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  return text;
}

// Expects `base` without a trailing '/', since only `rel` is stripped here. The first occurrence
// keeps its place, so a duplicate does not disturb the trial order.
void push_unique(std::vector<std::string>& list, std::string_view base, std::string_view rel) {
  std::string url(base);
  url += '/';
  url += strip_leading_slashes(rel);
  if (std::find(list.begin(), list.end(), url) == list.end()) list.push_back(std::move(url));
}

}  // namespace

std::string join_url(std::string_view base, std::string_view rel) {
  std::string out(strip_trailing_slashes(base));
  out += '/';
  for (char c : strip_leading_slashes(rel)) out += c == '\\' ? '/' : c;
  return out;
}

std::string encode_path_segment(std::string_view segment) { return percent_encode(segment); }

std::string encode_manifest_path(std::string_view path) {
  std::string out;
  size_t start = 0;
  for (;;) {
    // Each segment is encoded on its own, because encoding the whole path would turn its
    // separators into %2F. "a b\c" becomes "a%20b/c"; "a/" takes a last pass with an empty segment
    // and stays "a/".
    size_t end = start;
    while (end < path.size() && path[end] != '/' && path[end] != '\\') ++end;
    out += encode_path_segment(path.substr(start, end - start));
    if (end >= path.size()) break;
    out += '/';
    start = end + 1;
  }
  return out;
}

std::string entry_download_url(std::string_view source_base, std::string_view manifest_base_url,
                               const FileEntry& entry) {
  if (entry.url_override) {
    std::string_view override_url = trim_unicode(*entry.url_override);
    if (!override_url.empty()) return std::string(override_url);
  }
  if (!is_blank(manifest_base_url)) return join_url(manifest_base_url, encode_manifest_path(entry.path));
  std::string out(strip_trailing_slashes(source_base));
  out += "/game/";
  out += encode_manifest_path(entry.path);
  return out;
}

std::array<ManifestLocation, 2> manifest_url_candidates(std::string_view base) {
  std::string b(strip_trailing_slashes(trim_unicode(base)));
  return {ManifestLocation{b + "/game/manifest.json", b + "/game/manifest.sig"},
          ManifestLocation{b + "/manifest.json", b + "/manifest.sig"}};
}

std::array<std::string, 2> pointer_url_candidates(std::string_view base) {
  std::string b(strip_trailing_slashes(base));
  return {b + "/game/current.json", b + "/current.json"};
}

std::vector<std::string> pointer_manifest_url_candidates(std::string_view base, std::string_view manifest_url,
                                                         std::string_view manifest_blake3) {
  std::string_view b = strip_trailing_slashes(base);
  std::string_view u = strip_leading_slashes(manifest_url);
  std::string_view h = trim_unicode(manifest_blake3);
  std::vector<std::string> out;
  push_unique(out, b, u);
  push_unique(out, b, std::string(u) + "?h=" + std::string(h));
  // For "game/m.json" the third try is b/m.json, as substr(5) drops "game/"; for "m.json" it is
  // b/game/m.json. Both layouts are tried whichever one the pointer names.
  if (u.starts_with("game/")) {
    push_unique(out, b, u.substr(5));
  } else {
    push_unique(out, b, "game/" + std::string(u));
  }
  return out;
}

}  // namespace launcher
