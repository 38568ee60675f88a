/*
 * Splits one absolute URL with a single libcurl handle. parse_url_parts loads the text into the
 * handle, reads scheme, host and path back through get_part, and reads the port itself because
 * that read needs another flag and its own conversion. Strings that libcurl allocates go to a
 * unique_ptr straight after each read, so an early return frees them too.
 */
#include "shared/url_parts.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>

namespace launcher {
namespace {

struct UrlHandleFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

Result<std::string> get_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  CURLUcode rc = curl_url_get(url, part, &raw, 0);
  // Ownership is taken before the result code is looked at, so none of the returns below can leak
  // the string. After a failed read the pointer is null and the deleter is not run.
  std::unique_ptr<char, CurlFree> owned(raw);
  if (rc == CURLUE_NO_HOST || rc == CURLUE_NO_SCHEME) return std::string();
  if (rc != CURLUE_OK) return make_error(curl_url_strerror(rc));
  return std::string(raw);
}

}  // namespace

Result<UrlParts> parse_url_parts(std::string_view url) {
  // libcurl reads a C string: an embedded NUL would silently cut the URL short.
  if (url.find('\0') != std::string_view::npos) return make_error("URL contains a NUL byte");
  std::unique_ptr<CURLU, UrlHandleFree> handle(curl_url());
  if (!handle) return make_error(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  // A string_view need not end in a NUL, so the text is copied to get a C string.
  std::string text(url);
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_URLENCODE);
  if (rc != CURLUE_OK) return make_error(curl_url_strerror(rc));
  UrlParts parts;
  auto scheme = get_part(handle.get(), CURLUPART_SCHEME);
  if (!scheme) return std::move(scheme).take_error();
  auto host = get_part(handle.get(), CURLUPART_HOST);
  if (!host) return std::move(host).take_error();
  auto path = get_part(handle.get(), CURLUPART_PATH);
  if (!path) return std::move(path).take_error();
  char* port_text = nullptr;
  rc = curl_url_get(handle.get(), CURLUPART_PORT, &port_text, CURLU_DEFAULT_PORT);
  std::unique_ptr<char, CurlFree> owned_port(port_text);
  if (rc == CURLUE_OK && port_text != nullptr) {
    std::string_view digits(port_text);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be a number that fits 16 bits: "8080" is stored, while 65536 would be
    // cut to 0 by the cast.
    if (ec == std::errc() && end == digits.data() + digits.size() && value <= 65535) {
      parts.port = static_cast<uint16_t>(value);
    }
  } else if (rc != CURLUE_NO_PORT) {
    return make_error(curl_url_strerror(rc));
  }
  parts.scheme = std::move(*scheme);
  parts.host = std::move(*host);
  parts.path = path->empty() ? "/" : std::move(*path);
  return parts;
}

}  // namespace launcher
