/*
 * Turns the text of a file URL into a local path in two stages. The parser strips line breaks,
 * cuts off query and fragment, splits the host from the path and resolves dot segments, but leaves
 * the segments percent-encoded. The second stage decodes each segment and joins them in the
 * requested path style, so one parsed URL can be tried as either style. Failure to parse gives an
 * error with a reason, while a URL that parses but names no path in that style gives an empty
 * optional.
 */
#include "user/patcher/file_url.hpp"

#include <arpa/inet.h>

#include "shared/percent_encoding.hpp"
#include "shared/utf8.hpp"

namespace launcher {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// "C:" or "C|".
bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_letter(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Takes an unsigned char because bytes of a UTF-8 sequence would be negative as a signed char and
// pass for control characters.
bool is_forbidden_domain_byte(unsigned char c) {
  return c <= 0x20 || c == 0x7F ||
         std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// An IPv6 literal is only checked, not rewritten: it keeps its brackets and spelling apart from
// lower case. Other hosts are decoded first and checked afterwards, so "a%2Fb" is refused for the
// slash it decodes to.
Result<std::string> parse_host(std::string_view raw) {
  if (raw.empty()) return std::string();
  if (raw.front() == '[') {
    if (raw.size() < 3 || raw.back() != ']') return make_error("invalid IPv6 address");
    std::string inner(raw.substr(1, raw.size() - 2));
    unsigned char buf[16];
    if (inet_pton(AF_INET6, inner.c_str(), buf) != 1) return make_error("invalid IPv6 address");
    std::string out(raw);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  std::string host = percent_decode(raw);
  if (!is_valid_utf8(host)) return make_error("invalid international domain name");
  for (char& c : host) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return make_error("invalid domain character");
    c = ascii_lower(c);
  }
  // Compared after decoding and lowering, so "LOCALHOST" also counts as no host and passes the
  // POSIX check.
  if (host == "localhost") host.clear();
  return host;
}

// Walks the path text (which starts after the host) the way the URL standard does for file
// URLs: '/' and '\' separate, "." and ".." (also percent-encoded) are resolved, ".." never
// removes a drive letter, and a drive letter opening the path is written with ':'.
std::vector<std::string> parse_path(std::string_view path) {
  std::vector<std::string> segments;
  if (!path.empty() && is_path_separator(path.front())) path.remove_prefix(1);
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end < path.size() && !is_path_separator(path[end])) ++end;
    std::string_view segment = path.substr(start, end - start);
    // A trailing separator leaves one more, empty segment: "/a/" gives "a" and "", which keeps the
    // final separator in the path.
    const bool last = end >= path.size();
    if (is_double_dot(segment)) {
      // "/C:/../x" stays "C:", "x", since the drive is not popped.
      const bool only_drive = segments.size() == 1 && segments[0].size() == 2 && is_drive_letter(segments[0]);
      if (!segments.empty() && !only_drive) segments.pop_back();
      // A closing dot segment names a folder, so "/a/b/.." gives "a" and "".
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      std::string s(segment);
      if (segments.empty() && is_drive_letter(s)) s[1] = ':';
      segments.push_back(std::move(s));
    }
    if (last) break;
    start = end + 1;
  }
  return segments;
}

}  // namespace

Result<FileUrl> parse_file_url(std::string_view text) {
  constexpr std::string_view kPrefix = "file://";
  if (text.substr(0, kPrefix.size()) != kPrefix) return make_error("relative URL without a base");
  // The URL standard drops tabs and line breaks wherever they stand.
  std::string input;
  input.reserve(text.size());
  for (char c : text.substr(kPrefix.size())) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view rest = input;
  rest = rest.substr(0, rest.find_first_of("?#"));

  size_t host_end = 0;
  while (host_end < rest.size() && !is_path_separator(rest[host_end])) ++host_end;
  std::string_view host = rest.substr(0, host_end);

  FileUrl url;
  // Must come before the host check, which refuses ':' and '|'.
  if (is_drive_letter(host)) {
    // "file://C:/x" names the path "/C:/x" with no host.
    url.segments = parse_path(rest);
    return url;
  }
  auto parsed_host = parse_host(host);
  if (!parsed_host) return std::move(parsed_host).take_error();
  url.host = std::move(*parsed_host);
  url.segments = parse_path(rest.substr(host_end));
  return url;
}

std::optional<std::string> file_url_to_path(const FileUrl& url, PathStyle style) {
  std::string path;
  size_t first = 0;
  if (style == PathStyle::Posix) {
    if (!url.host.empty()) return std::nullopt;
  } else if (!url.host.empty()) {
    path = "\\\\" + url.host;
  } else {
    if (url.segments.empty()) return std::nullopt;
    const std::string& drive = url.segments[0];
    if (drive.size() == 2 && is_ascii_letter(drive[0]) && drive[1] == ':') {
      // The parser leaves "C%3A" encoded, so that spelling of a drive is recognised here.
      path = drive;
    } else if (drive.size() == 4 && is_ascii_letter(drive[0]) && iequals(drive.substr(1), "%3a")) {
      path.assign(1, drive[0]);
      path += ':';
    } else {
      return std::nullopt;
    }
    first = 1;
  }
  for (size_t i = first; i < url.segments.size(); ++i) {
    // Decoding waits until the splitting is done, so an encoded '?' or '#' stays part of the name.
    std::string name = percent_decode(url.segments[i]);
    if (name.find('\0') != std::string::npos) return std::nullopt;
    if (style == PathStyle::Windows && !is_valid_utf8(name)) return std::nullopt;
    path += written_separator(style);
    path += name;
  }
  // Reached only with a FileUrl filled in by hand, as the parser returns at least one segment.
  if (path.empty()) path.push_back('/');  // POSIX, no segments: the root
  return path;
}

}  // namespace launcher
