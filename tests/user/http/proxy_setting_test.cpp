/*
 * Checks the two sources of a proxy: the configured text, which read_proxy_setting accepts,
 * normalises or refuses, and the environment variables, which environment_proxy reads through a
 * lookup function. The lookup is backed by a map in each case, so the tests neither read nor
 * change the variables of the process.
 */
#include "user/http/proxy_setting.hpp"

#include <map>

#include <gtest/gtest.h>

namespace launcher::http {
namespace {

TEST(ProxySetting, ReadsTheConfiguredText) {
  using M = ProxySetting::Mode;
  struct Case {
    const char* text;
    bool accepted;
    M mode;
    const char* url;
  } cases[] = {
      {"", true, M::Environment, ""},
      {"  \t ", true, M::Environment, ""},
      {"\xC2\xA0", true, M::Environment, ""},  // only Unicode white space
      {"http://10.0.0.1:3128", true, M::Url, "http://10.0.0.1:3128"},
      {" https://proxy.lan:8443 ", true, M::Url, "https://proxy.lan:8443"},
      {"socks5h://127.0.0.1:1080", true, M::Url, "socks5h://127.0.0.1:1080"},
      {"socks4://h:1080", true, M::Url, "socks4://h:1080"},
      {"socks4a://h:1080", true, M::Url, "socks4a://h:1080"},
      {"socks5://user:secret@h:1080", true, M::Url, "socks5://user:secret@h:1080"},
      {"HTTP://Proxy.Lan:80", true, M::Url, "http://Proxy.Lan:80"},
      // No scheme: an address or host with a port is an http proxy.
      {"10.0.0.1:3128", true, M::Url, "http://10.0.0.1:3128"},
      {"proxy.lan:8080", true, M::Url, "http://proxy.lan:8080"},
      {"localhost:3128", true, M::Url, "http://localhost:3128"},
      {"proxy.lan", true, M::Url, "http://proxy.lan"},
      {"[::1]:3128", true, M::Url, "http://[::1]:3128"},
      // Refused: other schemes, scheme-looking texts that are not host:port, broken URLs.
      {"ftp://10.0.0.1:21", false, M::Environment, ""},
      {"file:///tmp/x", false, M::Environment, ""},
      {"mailto:someone@example.com", false, M::Environment, ""},
      {"user:pass@proxy.lan:8080", false, M::Environment, ""},
      {"http://", false, M::Environment, ""},
      {"http://proxy.lan:99999", false, M::Environment, ""},
      {"proxy.lan:port", false, M::Environment, ""},
  };
  for (const auto& c : cases) {
    auto got = read_proxy_setting(c.text);
    ASSERT_EQ(got.has_value(), c.accepted) << c.text;
    // A refused row ends here, so its mode and url columns are only fillers.
    if (!got) continue;
    EXPECT_EQ(got->mode, c.mode) << c.text;
    EXPECT_EQ(got->url, c.url) << c.text;
  }
}

// The variable of the request's own scheme wins over the all_proxy pair, and within a pair the
// lower-case name wins. A blank value counts as unset: with http_proxy set to " " the result comes
// from all_proxy. HTTP_PROXY has no effect on an https request.
TEST(ProxySetting, EnvironmentProxyReadsBothCasesLowerFirst) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    const char* scheme;
    std::optional<EnvironmentProxy> expected;
  } cases[] = {
      {{}, "http", std::nullopt},
      {{{"HTTP_PROXY", "http://upper:1"}}, "http", EnvironmentProxy{"http://upper:1", ""}},
      {{{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:1"}},
       "http",
       EnvironmentProxy{"http://lower:1", ""}},
      {{{"HTTP_PROXY", "http://upper:1"}}, "https", std::nullopt},
      {{{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", "localhost"}},
       "https",
       EnvironmentProxy{"http://s:1", "localhost"}},
      {{{"https_proxy", "http://s:1"}, {"no_proxy", "a"}, {"NO_PROXY", "b"}},
       "https",
       EnvironmentProxy{"http://s:1", "a"}},
      {{{"ALL_PROXY", "socks5://all:1"}}, "https", EnvironmentProxy{"socks5://all:1", ""}},
      {{{"http_proxy", " "}, {"all_proxy", "http://all:1"}}, "http", EnvironmentProxy{"http://all:1", ""}},
  };
  for (const auto& c : cases) {
    Env env = c.env;
    platform::EnvLookup lookup = [env](std::string_view name) -> std::optional<std::string> {
      // The map compares std::string keys, so the view has to be turned into a string for the
      // search.
      auto it = env.find(std::string(name));
      // An unset variable gives nullopt, whereas a blank one is returned as it stands and left to
      // environment_proxy to judge.
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(environment_proxy(c.scheme, lookup), c.expected) << c.scheme << " " << env.size();
  }
}

}  // namespace
}  // namespace launcher::http
