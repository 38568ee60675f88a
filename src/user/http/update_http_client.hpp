#pragma once
// The HTTP client of the update jobs, built from the `network` section of the configuration.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/thread_pool.hpp>

#include "shared/result.hpp"
#include "user/config/config.hpp"
#include "user/http/http_client.hpp"

namespace launcher::http {

// Sent (as a log event) when the configured proxy text is refused.
inline constexpr std::string_view kInvalidProxyMessage = "Некорректный прокси в config.toml, работаем без него";

// The client's settings: connect time-out `connect_timeout_sec`, read-idle time-out
// `read_timeout_sec` (0 turns either off), no total limit, the configured proxy (or the
// environment's when blank or refused), no user agent. A refused proxy text calls `log` with
// kInvalidProxyMessage.
ClientOptions update_client_options(const NetworkConfig& network, const std::function<void(std::string_view)>& log);

// Builds the update client with those settings; when that fails, a client with default settings,
// without a message. Either way the client pins `pins` (addresses a resolver over HTTPS gave for the
// chosen server) and trusts `extra_ca_pem` besides the built-in roots (tests only). An error means
// neither could be built (a fatal error for the caller).
Result<std::shared_ptr<HttpClient>> build_update_http_client(const NetworkConfig& network, asio::thread_pool& blocking,
                                                             const std::function<void(std::string_view)>& log,
                                                             std::vector<AddressPin> pins = {},
                                                             const std::string& extra_ca_pem = {});

}  // namespace launcher::http
