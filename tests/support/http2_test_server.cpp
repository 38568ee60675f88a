/*
 * Runs nginx with TLS and HTTP/2 over a folder and reduces its log entries to the connection,
 * protocol and address of each request.
 */
#include "support/http2_test_server.hpp"

namespace launcher::testing {

Http2TestServer::Http2TestServer(const std::filesystem::path& root, const TestCertificates& certs)
    : server_(NginxOptions{.root = root, .tls = certs, .http2 = true}) {}

std::vector<AccessLogEntry> Http2TestServer::access_log(size_t lines) const {
  std::vector<AccessLogEntry> out;
  for (const NginxLogEntry& e : server_.access_log(lines)) out.push_back({e.connection, e.protocol, e.uri});
  return out;
}

}  // namespace launcher::testing
