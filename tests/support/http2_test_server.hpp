#pragma once
// An HTTPS server that speaks HTTP/2 (nginx on 127.0.0.1, a free port, its own prefix folder),
// serving a folder. Its access log names the connection of every request, so tests can see
// keep-alive and the protocol used.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/nginx_server.hpp"
#include "support/test_certificates.hpp"

namespace launcher::testing {

struct AccessLogEntry {
  std::string connection;  // nginx's connection serial number
  std::string protocol;    // "HTTP/2.0", "HTTP/1.1"
  std::string uri;
};

class Http2TestServer {
 public:
  Http2TestServer(const std::filesystem::path& root, const TestCertificates& certs);

  int port() const { return server_.port(); }
  std::string url(std::string_view path) const { return server_.url(path); }
  // The access log once it holds at least `lines` entries (nginx writes an entry after the answer),
  // or as it stands after 10 s.
  std::vector<AccessLogEntry> access_log(size_t lines = 0) const;

 private:
  NginxServer server_;
};

}  // namespace launcher::testing
