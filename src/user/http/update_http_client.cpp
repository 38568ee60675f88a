/*
 * Maps the network configuration to client options and builds the HTTP client from them, with a
 * second attempt on default options if the first build fails. Refused proxy text does not fail the
 * build: it is reported and replaced by the environment's proxies before the first attempt.
 */
#include "user/http/update_http_client.hpp"

namespace launcher::http {

namespace {

std::optional<std::chrono::milliseconds> seconds_or_none(uint64_t seconds) {
  if (seconds == 0) return std::nullopt;
  // Far beyond any sensible value; keeps the millisecond count inside libcurl's long.
  constexpr uint64_t kMax = 30ULL * 24 * 3600;
  // The clamp comes before the multiplication, so a huge configured count cannot wrap around.
  return std::chrono::milliseconds(std::min(seconds, kMax) * 1000);
}

}  // namespace

ClientOptions update_client_options(const NetworkConfig& network, const std::function<void(std::string_view)>& log) {
  ClientOptions options;
  options.connect_timeout = seconds_or_none(network.connect_timeout_sec);
  options.read_timeout = seconds_or_none(network.read_timeout_sec);
  if (auto proxy = read_proxy_setting(network.proxy)) {
    options.proxy = std::move(*proxy);
  } else {
    options.proxy = ProxySetting::environment();
    if (log) log(kInvalidProxyMessage);
  }
  return options;
}

Result<std::shared_ptr<HttpClient>> build_update_http_client(const NetworkConfig& network, asio::thread_pool& blocking,
                                                             const std::function<void(std::string_view)>& log,
                                                             std::vector<AddressPin> pins,
                                                             const std::string& extra_ca_pem) {
  ClientOptions options = update_client_options(network, log);
  // Copied rather than moved, because the fallback below may need the pins again.
  options.address_pins = pins;
  options.extra_ca_pem = extra_ca_pem;
  auto configured = make_http_client(options, blocking);
  if (configured.ok()) return configured;
  // Starts from defaults, so the configured time-outs and proxy are dropped; only the pins and the
  // extra CA carry over.
  ClientOptions fallback;
  fallback.address_pins = std::move(pins);
  fallback.extra_ca_pem = extra_ca_pem;
  return make_http_client(fallback, blocking);
}

}  // namespace launcher::http
