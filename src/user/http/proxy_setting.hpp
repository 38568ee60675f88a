#pragma once
// Which proxy a client uses, and the reading of the configured proxy text.
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.hpp"

namespace launcher::http {

struct ProxySetting {
  enum class Mode {
    Environment,  // the process's proxy variables (all_proxy, http_proxy, https_proxy, no_proxy; either case)
    Direct,       // no proxy at all, whatever the environment says
    Url,          // one proxy for every request; the environment's proxies are not used
  };
  Mode mode = Mode::Environment;
  std::string url;  // Mode::Url only: an absolute URL with one of the accepted schemes

  static ProxySetting environment() { return {}; }
  static ProxySetting direct() { return {Mode::Direct, {}}; }
  static ProxySetting with_url(std::string url) { return {Mode::Url, std::move(url)}; }
  bool operator==(const ProxySetting&) const = default;
};

// Reads the `proxy` text of the network configuration:
// - blank after trimming: the environment's proxy variables;
// - an absolute URL "scheme://…" whose scheme is http, https, socks4, socks4a, socks5 or socks5h
//   (any letter case) and that has a host: that proxy;
// - a host or address with an optional port and no scheme ("10.0.0.1:3128", "proxy.lan:8080",
//   "[::1]:3128", "proxy.lan"): an http proxy, "http://" in front;
// - anything else (another scheme, "ftp://…", "user:pass@host:port" without a scheme, a URL that
//   does not parse): refused, nothing is returned.
// The text may carry credentials; it is never logged.
std::optional<ProxySetting> read_proxy_setting(std::string_view configured);

// The proxy that the environment names for a URL scheme ("http" or "https"): for http the first
// non-empty of http_proxy, HTTP_PROXY, all_proxy, ALL_PROXY; for https the same with https_proxy and
// HTTPS_PROXY; and the hosts that bypass it (no_proxy, else NO_PROXY, in libcurl's list form).
// Upper-case HTTP_PROXY counts too: this is a desktop program, not a CGI script.
struct EnvironmentProxy {
  std::string proxy;
  std::string no_proxy;
  bool operator==(const EnvironmentProxy&) const = default;
};
std::optional<EnvironmentProxy> environment_proxy(std::string_view scheme, const platform::EnvLookup& env);

}  // namespace launcher::http
