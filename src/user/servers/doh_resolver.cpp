#include "user/servers/doh_resolver.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "shared/json_value.hpp"
#include "shared/percent_encoding.hpp"
#include "user/runtime/blocking_call.hpp"

namespace launcher {

namespace {

// An answer body is a few hundred bytes; anything far larger is not a DNS answer.
constexpr uint64_t kMaxAnswerBytes = 256 * 1024;

// The longest dotted-decimal IPv4 text: "255.255.255.255".
constexpr size_t kMaxIpv4TextBytes = 15;

http::HttpError resolution_error(std::string_view host, std::string_view resolver_url, std::string cause) {
  http::HttpError e;
  e.kind = http::ErrorKind::Dns;
  e.message = fmt::format("dns error: could not resolve '{}' over HTTPS", host);
  e.url = std::string(resolver_url);
  e.causes.push_back(std::move(cause));
  return e;
}

// A host that is itself an address ("127.0.0.1", "::1", "[::1]").
std::optional<asio::ip::address> address_literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  asio::ip::address address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return address;
}

// The system's addresses of a host, IPv4 and IPv6 in the order it gives them. Blocking.
Result<std::vector<asio::ip::address>> system_lookup(const std::string& host) {
  if (host.find('\0') != std::string::npos) return make_error("the host name holds a NUL byte");
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  std::error_code ec;
  // Numeric service and no "address configured" filter: a machine with only loopback still
  // resolves names that map to loopback.
  auto results = resolver.resolve(host, "0", asio::ip::resolver_base::numeric_service, ec);
  if (ec) return make_error(ec.message());
  std::vector<asio::ip::address> out;
  for (const auto& entry : results) {
    asio::ip::address address = entry.endpoint().address();
    bool seen = false;
    for (const auto& a : out) seen = seen || a == address;
    if (!seen) out.push_back(address);
  }
  if (out.empty()) return make_error("the system resolver returned no address");
  return out;
}

}  // namespace

bool system_resolves_host(const std::string& host) { return system_lookup(host).ok(); }

Result<std::vector<asio::ip::address_v4>> parse_doh_answer(std::string_view body) {
  auto parsed = parse_json_value(body);
  if (!parsed.ok()) return make_error("the resolver's answer is not JSON: " + parsed.error());
  const nlohmann::json& value = parsed.value();
  std::vector<asio::ip::address_v4> out;
  if (!value.is_object()) return out;
  auto answer = value.find("Answer");
  if (answer == value.end() || !answer->is_array()) return out;
  for (const auto& record : *answer) {
    if (!record.is_object()) continue;
    auto type = record.find("type");
    // Non-negative integers read as unsigned; 1.0 reads as a float and is not an address record.
    if (type == record.end() || !type->is_number_unsigned() || type->get<uint64_t>() != 1) continue;
    auto data = record.find("data");
    if (data == record.end() || !data->is_string()) continue;
    const auto& text = data->get_ref<const std::string&>();
    if (text.empty() || text.size() > kMaxIpv4TextBytes || text.find('\0') != std::string::npos) continue;
    std::error_code ec;
    asio::ip::address_v4 address = asio::ip::make_address_v4(text, ec);
    if (ec) continue;
    out.push_back(address);
  }
  return out;
}

std::string doh_query_url(std::string_view resolver_url, std::string_view host) {
  return fmt::format("{}?name={}&type=A", resolver_url, percent_encode(host));
}

Result<std::shared_ptr<http::HttpClient>> make_doh_query_client(asio::thread_pool& blocking,
                                                                std::chrono::milliseconds timeout,
                                                                std::string extra_ca_pem,
                                                                platform::EnvLookup environment) {
  http::ClientOptions options;
  options.total_timeout = timeout;
  options.extra_ca_pem = std::move(extra_ca_pem);
  options.environment = std::move(environment);
  return http::make_http_client(options, blocking);
}

asio::awaitable<http::HttpResult<DohAnswer>> doh_lookup(std::string resolver_url, std::string host,
                                                        std::shared_ptr<http::HttpClient> query_client,
                                                        asio::thread_pool::executor_type blocking) {
  http::Request request(doh_query_url(resolver_url, host));
  request.headers.push_back(http::Header{"Accept", "application/dns-json"});
  // The answer's status is not examined: an error status with a JSON body is read like any other.
  request.read_error_body = true;
  request.max_body_bytes = kMaxAnswerBytes;
  auto response = co_await query_client->fetch(request);
  if (!response.ok()) co_return resolution_error(host, resolver_url, response.error().text());

  auto addresses = parse_doh_answer(response->body);
  if (!addresses.ok()) co_return resolution_error(host, resolver_url, addresses.error());
  if (!addresses->empty()) {
    DohAnswer answer;
    answer.from_service = true;
    for (const auto& a : *addresses) answer.addresses.emplace_back(a);
    co_return answer;
  }

  // No usable address record: the system decides.
  if (auto literal = address_literal(host)) {
    DohAnswer answer;
    answer.addresses.push_back(*literal);
    co_return answer;
  }
  auto work = [host] { return system_lookup(host); };
  auto system = co_await run_blocking(blocking, work);
  if (!system.ok()) co_return resolution_error(host, resolver_url, "system resolver: " + system.error());
  DohAnswer answer;
  answer.addresses = std::move(system.value());
  co_return answer;
}

}  // namespace launcher
