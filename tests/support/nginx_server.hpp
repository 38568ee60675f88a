#pragma once
// nginx serving a folder on 127.0.0.1 on a free port, for tests: plain HTTP or TLS with a test
// certificate (optionally HTTP/2), optionally with a per-connection rate limit so that a download
// lasts long enough to be interrupted. It runs in the foreground as a single process with its own
// prefix folder, configuration and logs, and is stopped by its process id.
//
// Every answer is written to the access log as one line:
//   <connection> <protocol> <method> <uri> <status> <body bytes> <Range header or "-">
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process_runner.hpp"
#include "support/test_certificates.hpp"

namespace launcher::testing {

struct NginxOptions {
  std::filesystem::path root;             // the folder served at "/"
  std::optional<TestCertificates> tls{};  // TLS with this server certificate; plain HTTP when absent
  bool http2 = false;                     // with TLS: offer HTTP/2 as well
  // nginx's per-connection rate limit ("256k"), none when empty; it applies to requests that start
  // while the server is throttled (set_throttled; on at the start).
  std::string limit_rate{};
};

struct NginxLogEntry {
  std::string connection;  // nginx's connection serial number
  std::string protocol;    // "HTTP/2.0", "HTTP/1.1"
  std::string method;
  std::string uri;
  int status = 0;
  long long body_bytes = 0;
  std::string range;  // the request's Range header, "-" when it had none
};

class NginxServer {
 public:
  // Starts nginx and waits until it accepts connections; throws when it does not start.
  explicit NginxServer(NginxOptions options);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int port() const { return port_; }
  long long pid() const { return pid_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string base_url() const;
  // base_url() followed by `path` ("/release").
  std::string url(std::string_view path) const { return base_url() + std::string(path); }

  // The access log once it holds at least `lines` entries (nginx writes an entry after the answer),
  // or as it stands after 10 s.
  std::vector<NginxLogEntry> access_log(size_t lines = 0) const;
  std::string error_log() const;

  // Switches the rate limit on or off for the requests that start from now on.
  void set_throttled(bool on);

  // Ends nginx (SIGTERM, then waits for it); the destructor does the same.
  void stop();

 private:
  bool start_once(const NginxOptions& options);

  TempDir prefix_;
  bool tls_ = false;
  int port_ = 0;
  long long pid_ = -1;
};

}  // namespace launcher::testing
