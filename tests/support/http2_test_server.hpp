#pragma once
// An HTTPS server that speaks HTTP/2 (nginx on 127.0.0.1, a free port, its own prefix folder),
// serving a folder. Its access log names the connection of every request, so tests can see
// keep-alive and the protocol used.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/process_runner.hpp"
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
  ~Http2TestServer();
  Http2TestServer(const Http2TestServer&) = delete;
  Http2TestServer& operator=(const Http2TestServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<AccessLogEntry> access_log() const;

 private:
  TempDir prefix_;
  int port_ = 0;
  int pid_ = -1;
};

}  // namespace launcher::testing
