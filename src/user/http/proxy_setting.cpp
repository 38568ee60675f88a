/*
 * Settles which proxy to use from two independent sources, the configured text and the
 * environment. Configured text is trimmed, split at "://" or at its first colon, checked against a
 * fixed scheme list and parsed by libcurl before it becomes a setting. Environment values are only
 * trimmed and picked by precedence, with no check of scheme or host. No state is kept between
 * calls.
 */
#include "user/http/proxy_setting.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <curl/curl.h>

#include "shared/unicode_trim.hpp"

namespace launcher::http {

namespace {

constexpr std::array<std::string_view, 6> kSchemes{"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

bool is_scheme_text(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  });
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// True when the URL parses and names a host.
bool parses_with_host(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return false;
  // The flag lets libcurl parse schemes it has no transfer handler for. Without it the socks URLs
  // would be refused here.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return false;
  // Read before the free below, because the host string is an allocation that the caller of
  // curl_url_get must release.
  bool has_host = host[0] != '\0';
  curl_free(host);
  return has_host;
}

}  // namespace

std::optional<ProxySetting> read_proxy_setting(std::string_view configured) {
  std::string_view p = trim_unicode(configured);
  if (p.empty()) return ProxySetting::environment();

  auto sep = p.find("://");
  if (sep != std::string_view::npos) {
    std::string scheme = lower_ascii(p.substr(0, sep));
    if (std::find(kSchemes.begin(), kSchemes.end(), scheme) == kSchemes.end()) return std::nullopt;
    std::string url = scheme + std::string(p.substr(sep));
    if (!parses_with_host(url)) return std::nullopt;
    return ProxySetting::with_url(std::move(url));
  }

  // Without "://": "name:rest" where rest is not a port reads as a URL of scheme "name" (such as
  // "mailto:x" or "user:pass@host"), which is not a proxy scheme; a host with an optional port is
  // an http proxy.
  auto colon = p.find(':');
  if (colon != std::string_view::npos && is_scheme_text(p.substr(0, colon))) {
    std::string_view rest = p.substr(colon + 1);
    // Cut at a path, query or fragment, so "proxy.lan:8080/" yields "8080" and still counts as
    // host and port.
    std::string_view port = rest.substr(0, rest.find_first_of("/?#"));
    // This limits the digits, not the value: "99999" passes here and is left to the URL parse
    // below.
    bool is_port = !port.empty() && port.size() <= 5 &&
                   std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!is_port) return std::nullopt;
  }
  std::string url = "http://" + std::string(p);
  if (!parses_with_host(url)) return std::nullopt;
  return ProxySetting::with_url(std::move(url));
}

}  // namespace launcher::http

namespace launcher::http {

std::optional<EnvironmentProxy> environment_proxy(std::string_view scheme, const platform::EnvLookup& env) {
  auto first = [&env](std::initializer_list<std::string_view> names) -> std::optional<std::string> {
    for (auto name : names) {
      auto value = env(name);
      // A blank variable counts as unset, so the search moves on to the next name.
      if (value && !trim_unicode(*value).empty()) return std::string(trim_unicode(*value));
    }
    return std::nullopt;
  };
  std::optional<std::string> proxy = scheme == "https" ? first({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                                                       : first({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  if (!proxy) return std::nullopt;
  EnvironmentProxy out;
  out.proxy = std::move(*proxy);
  // Unlike the proxy names, presence alone decides here: a no_proxy returned as empty text still
  // hides NO_PROXY.
  if (auto lower = env("no_proxy")) {
    out.no_proxy = *lower;
  } else if (auto upper = env("NO_PROXY")) {
    out.no_proxy = *upper;
  }
  return out;
}

}  // namespace launcher::http
