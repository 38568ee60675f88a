#include "user/patcher/update_source_label.hpp"

#include <curl/curl.h>

#include <memory>

#include "shared/unicode_trim.hpp"
#include "user/config/update_server_list.hpp"
#include "user/i18n/translation.hpp"
#include "user/patcher/update_source.hpp"

namespace launcher {

namespace {

// The host of an absolute URL as libcurl's URL API writes it (IPv6 in brackets), ASCII lower-cased,
// without port; empty when it does not parse or has none.
std::string url_host(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  // CURLU_PUNYCODE is not asked for: libcurl 7.88 answers "out of memory" for international names
  // with it (and leaks), so such a host is written as given.
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return {};
  std::string out(host);
  curl_free(host);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string remote_label(const std::string& base) {
  if (std::string host = url_host(base); !host.empty()) return host;
  std::string_view rest = base;
  while (rest.starts_with("https://")) rest.remove_prefix(8);
  while (rest.starts_with("http://")) rest.remove_prefix(7);
  return std::string(rest.substr(0, rest.find('/')));
}

// The text itself when it has at most 48 bytes, else "…" and its longest tail of whole characters
// of at most 47 bytes.
std::string shortened(std::string_view text) {
  if (text.size() <= 48) return std::string(text);
  size_t start = text.size() - 47;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return "…" + std::string(text.substr(start));
}

}  // namespace

std::string update_source_label(std::string_view language, std::string_view source,
                                const std::vector<UpdateMirrorEntry>& mirrors) {
  const std::string s = trim_trailing_slashes(source);
  for (const auto& entry : mirrors) {
    if (trim_trailing_slashes(entry.url) != s) continue;
    std::string_view name = trim_unicode(entry.name);
    if (!name.empty()) return std::string(name);
  }
  std::string_view trimmed = trim_unicode(source);
  if (trimmed.empty()) return tr(language, "launcherUpdateSourceUnknown");
  auto parsed = parse_update_source(trimmed);
  if (!parsed) return shortened(trimmed);
  if (parsed->is_remote()) return remote_label(parsed->remote().base);
  return tr(language, "launcherUpdateSourceLocalLabel");
}

}  // namespace launcher
