/*
 * Checks how the network section of the configuration becomes client options, and that a client
 * can be built from the defaults. Log lines are collected through a callback, so the tests can
 * tell a silent fallback from a reported one.
 */
#include "user/http/update_http_client.hpp"

#include <gtest/gtest.h>

namespace launcher::http {
namespace {

TEST(UpdateHttpClient, OptionsFollowTheNetworkSection) {
  struct Case {
    std::string proxy;
    uint64_t connect, read;
    // Seconds become milliseconds, and 0 becomes an unset option, not a zero timeout: connect 5
    // with read 0 gives 5000 ms and nullopt.
    std::optional<std::chrono::milliseconds> connect_ms, read_ms;
    ProxySetting expected_proxy;
    bool logged;
  } cases[] = {
      {"", 15, 60, std::chrono::milliseconds(15000), std::chrono::milliseconds(60000), ProxySetting::environment(),
       false},
      {"10.0.0.1:3128", 5, 0, std::chrono::milliseconds(5000), std::nullopt,
       ProxySetting::with_url("http://10.0.0.1:3128"), false},
      {"proxy.lan:8080", 0, 1, std::nullopt, std::chrono::milliseconds(1000),
       ProxySetting::with_url("http://proxy.lan:8080"), false},
      {"ftp://10.0.0.1:21", 15, 60, std::chrono::milliseconds(15000), std::chrono::milliseconds(60000),
       ProxySetting::environment(), true},
  };
  for (const auto& c : cases) {
    NetworkConfig network;
    network.proxy = c.proxy;
    network.connect_timeout_sec = c.connect;
    network.read_timeout_sec = c.read;
    std::vector<std::string> logs;
    ClientOptions o = update_client_options(network, [&logs](std::string_view text) { logs.emplace_back(text); });
    EXPECT_EQ(o.connect_timeout, c.connect_ms) << c.proxy;
    EXPECT_EQ(o.read_timeout, c.read_ms) << c.proxy;
    EXPECT_FALSE(o.total_timeout.has_value());
    EXPECT_FALSE(o.user_agent.has_value());
    EXPECT_EQ(o.proxy, c.expected_proxy) << c.proxy;
    // A refused proxy such as the ftp one is not fatal: the options fall back to the environment
    // and exactly one line is logged.
    if (c.logged) {
      ASSERT_EQ(logs.size(), 1U);
      EXPECT_EQ(logs[0], "Некорректный прокси в config.toml, работаем без него");
    } else {
      EXPECT_TRUE(logs.empty()) << c.proxy;
    }
  }
}

TEST(UpdateHttpClient, BuildsAClient) {
  // Declared before the client, so the client is destroyed before the pool it was given.
  asio::thread_pool pool(1);
  NetworkConfig network;
  auto client = build_update_http_client(network, pool, {});
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_EQ(client.value()->options().connect_timeout, std::chrono::milliseconds(15000));
  pool.join();
}

}  // namespace
}  // namespace launcher::http
