#pragma once
// Loopback HTTP(S) servers for tests.
//
// HttpTestServer serves a folder on 127.0.0.1 (a free port), answers single byte ranges itself
// (206 with Content-Range, 416 past the end), records every request, and injects faults per path.
// Every body is served as application/octet-stream (the server library would compress text bodies).
//
// RawTcpServer is a bare TCP listener for failures below HTTP: a reset before any answer, a close
// without a reply, a reply that is not HTTP, a connection that never answers.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_certificates.hpp"

namespace launcher::testing {

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent, query included
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remote_addr;
  int remote_port = 0;  // the client's port: equal ports mean one kept-alive connection

  // The first value of a header (name compared ignoring case), "" when absent.
  std::string header(std::string_view name) const;
};

// What to do instead of (or while) serving a path. Byte counts are of the body actually sent (the
// range's slice for a 206 answer).
struct PathFault {
  int status = 0;                               // non-zero: answer this status with a short body (or `body`),
                                                //   ranges ignored; the stall, cut and reset below apply to it
  std::chrono::milliseconds delay{0};           // wait before answering
  std::optional<size_t> stall_after{};          // send this many bytes, then nothing for `stall_for`
  std::chrono::milliseconds stall_for{30'000};  //   (then the rest; a stopping server ends the stall)
  std::optional<size_t> cut_after{};            // announce the whole length, send this many, close
  std::optional<size_t> reset_after{};          // send this many, then reset the connection (RST)
  std::optional<std::string> body{};            // serve these bytes in place of the file
  bool endless = false;                         // a chunked body that never ends
  std::optional<std::string> redirect{};        // answer `redirect_status` with this Location
  int redirect_status = 302;
  bool ignore_range = false;                                   // answer 200 with the whole body even to a Range
  std::vector<std::pair<std::string, std::string>> headers{};  // extra response headers
};

class HttpTestServer {
 public:
  // A plain HTTP server for `root` (which may be empty: then only faults with a body answer).
  explicit HttpTestServer(std::filesystem::path root = {});
  // An HTTPS server with the given certificate.
  HttpTestServer(std::filesystem::path root, const TestCertificates& tls);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT" (or https).
  std::string base_url() const;
  // base_url() followed by `path` ("/a/b.bin").
  std::string url(std::string_view path) const;

  void set_fault(const std::string& path, PathFault fault);
  void clear_faults();

  // The most answers that were under way at once (from the request until the body was sent)
  // since the start or the last reset.
  size_t max_in_flight() const;
  void reset_max_in_flight();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_for(std::string_view path) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class RawTcpServer {
 public:
  enum class Behaviour {
    ResetAfterRequest,  // read the request, then reset the connection
    CloseAfterRequest,  // read the request, then close without a reply
    GarbageReply,       // read the request, answer bytes that are not HTTP, close
    Silent,             // accept and never answer (until the server stops)
  };
  explicit RawTcpServer(Behaviour behaviour);
  ~RawTcpServer();
  RawTcpServer(const RawTcpServer&) = delete;
  RawTcpServer& operator=(const RawTcpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then closed).
int closed_loopback_port();

}  // namespace launcher::testing
