#include "user/window/link_open.hpp"

#include "shared/letter_case.hpp"
#include "shared/unicode_trim.hpp"
#include "shared/url_parts.hpp"
#include "shared/utf8.hpp"

namespace launcher {
namespace {

// The code point that starts at `i` of valid UTF-8; `i` moves past it.
char32_t next_code_point(std::string_view text, size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t c = length == 1   ? lead
               : length == 2 ? (lead & 0x1FU)
               : length == 3 ? (lead & 0x0FU)
                             : (lead & 0x07U);
  for (size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3FU);
  i += length;
  return c;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// "http://" or "https://" in any letter case, followed by the host itself: the URL parser would
// read "https:///x" as the host "x", which the text does not name.
bool has_web_scheme_and_host(std::string_view url) {
  for (std::string_view prefix : {std::string_view("http://"), std::string_view("https://")}) {
    if (url.size() > prefix.size() && lower_ascii(url.substr(0, prefix.size())) == prefix) {
      const char next = url[prefix.size()];
      return next != '/' && next != '\\';
    }
  }
  return false;
}

}  // namespace

bool is_openable_web_url(std::string_view url) {
  if (url.size() > kMaxOpenUrlBytes || !is_valid_utf8(url)) return false;
  for (size_t i = 0; i < url.size();) {
    const char32_t c = next_code_point(url, i);
    if (is_control(c) || c == U' ' || is_unicode_white_space(c)) return false;
  }
  if (!has_web_scheme_and_host(url)) return false;
  auto parts = parse_url_parts(url);
  return parts && (parts->scheme == "http" || parts->scheme == "https") && !parts->host.empty();
}

Status shell_open_url(std::string_view url, const std::filesystem::path& opener) {
  if (!is_openable_web_url(url) || !platform::open_with_shell(url, opener)) {
    return make_error(std::string(kOpenUrlFailedPrefix).append(url));
  }
  return {};
}

}  // namespace launcher
