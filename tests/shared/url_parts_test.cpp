/*
 * Checks the host and port taken from a URL: an explicit port wins, otherwise the scheme decides.
 */
#include "shared/url_parts.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

// An IPv6 host keeps its brackets, and a file URL gives an empty host with port 0.
TEST(UrlPartsTest, PortIsTheExplicitOneElseTheSchemesDefault) {
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"https://mirror.test/game", "mirror.test", 443},
      {"http://mirror.test", "mirror.test", 80},
      {"https://mirror.test:8443/x", "mirror.test", 8443},
      {"http://127.0.0.1:1/", "127.0.0.1", 1},
      {"https://[::1]:9000", "[::1]", 9000},
      {"file:///srv/updates", "", 0},
  };
  for (const auto& c : cases) {
    auto parts = parse_url_parts(c.url);
    ASSERT_TRUE(parts.ok()) << c.url << ": " << parts.error();
    EXPECT_EQ(parts->host, c.host) << c.url;
    EXPECT_EQ(parts->port, c.port) << c.url;
  }
}

// 99999 does not fit in 16 bits and "abc" is no number; both fail the whole parse without falling
// back to 443.
TEST(UrlPartsTest, RefusesABadPort) {
  EXPECT_FALSE(parse_url_parts("https://mirror.test:99999/").ok());
  EXPECT_FALSE(parse_url_parts("https://mirror.test:abc/").ok());
}

}  // namespace
}  // namespace launcher
