/*
 * Runs a real nginx as a child process out of a temporary prefix folder. The constructor writes
 * the certificate files and then calls start_once, which picks a port, writes the configuration,
 * spawns nginx and polls until a connection succeeds. Everything after that goes through files in
 * the prefix: the throttle switch is a file whose presence nginx tests, and the logs are read back
 * from disk. pid_ is positive only while there is a child to end, which lets stop() be called
 * repeatedly.
 */
#include "support/nginx_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/http_test_server.hpp"

extern char** environ;

namespace launcher::testing {

namespace {

// One connect attempt to the loopback port, closed at once; no request is sent.
bool accepts_connections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

void end_process(long long pid) {
  kill(static_cast<pid_t>(pid), SIGTERM);
  int status = 0;
  // A signal can interrupt the wait, so it is repeated on EINTR; otherwise the child could be left
  // unreaped.
  while (waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

NginxServer::NginxServer(NginxOptions options) : tls_(options.tls.has_value()) {
  std::filesystem::create_directories(prefix_ / "logs");
  // The switch file is created before nginx starts, so the limit already holds for the first
  // request.
  if (!options.limit_rate.empty()) set_throttled(true);
  if (options.tls) {
    write_file(prefix_ / "cert.pem", options.tls->server_cert_pem);
    write_file(prefix_ / "key.pem", options.tls->server_key_pem);
  }
  // The free port is found by binding and closing it, so another process may take it before nginx
  // binds it: try a few ports.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (start_once(options)) return;
  }
  throw std::runtime_error("nginx did not start: " + error_log());
}

bool NginxServer::start_once(const NginxOptions& options) {
  const std::string p = prefix_.path().string();
  // Each attempt picks a new port, and the configuration below is written again to match it.
  port_ = closed_loopback_port();
  std::ostringstream conf;
  // Without a daemon or a master process nginx stays the very process that is spawned, so pid_ is
  // the right one to signal and wait for.
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "pid " << p << "/nginx.pid;\nerror_log " << p << "/logs/error.log;\n"
       << "events { worker_connections 256; }\n"
       << "http {\n"
       << "  log_format entry '$connection $server_protocol $request_method $request_uri $status "
          "$body_bytes_sent \"$http_range\"';\n"
       << "  access_log " << p << "/logs/access.log entry;\n"
       << "  client_body_temp_path " << p << "/body; proxy_temp_path " << p << "/proxy;\n"
       << "  fastcgi_temp_path " << p << "/fastcgi; uwsgi_temp_path " << p << "/uwsgi; scgi_temp_path " << p
       << "/scgi;\n"
       << "  default_type application/octet-stream;\n"
       << "  types { }\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << port_;
  if (options.tls) conf << " ssl" << (options.http2 ? " http2" : "");
  conf << ";\n";
  if (options.tls) {
    conf << "    ssl_certificate " << p << "/cert.pem;\n    ssl_certificate_key " << p << "/key.pem;\n";
  }
  if (!options.limit_rate.empty()) {
    // nginx looks for the switch file at each request.
    conf << "    set $limit_rate 0;\n"
         << "    if (-f " << p << "/throttle) { set $limit_rate " << options.limit_rate << "; }\n";
  }
  conf << "    root " << options.root.string() << ";\n"
       << "  }\n}\n";
  write_file(prefix_ / "nginx.conf", conf.str());

  std::vector<std::string> args{"/usr/sbin/nginx", "-p", p, "-c", p + "/nginx.conf", "-e", p + "/logs/error.log"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change or go away before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start nginx");
  }
  pid_ = pid;
  // Up to 1000 tries with 10 ms between them, so about 10 s for nginx to come up.
  for (int i = 0; i < 1000; ++i) {
    if (accepts_connections(port_)) return true;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The child has been reaped here, so its id is dropped before anything could signal it
      // again.
      pid_ = -1;
      if (error_log().find("Address already in use") != std::string::npos) return false;
      throw std::runtime_error("nginx ended at start: " + error_log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An exception out of the constructor means the destructor does not run, so the child has to be
  // ended here.
  end_process(pid_);
  pid_ = -1;
  throw std::runtime_error("nginx did not start listening");
}

NginxServer::~NginxServer() { stop(); }

// Without a limit_rate the configuration has no test for this file, and switching has no effect.
void NginxServer::set_throttled(bool on) {
  if (on) {
    write_file(prefix_ / "throttle", "on\n");
  } else {
    std::filesystem::remove(prefix_ / "throttle");
  }
}

void NginxServer::stop() {
  if (pid_ > 0) end_process(pid_);
  pid_ = -1;
}

std::string NginxServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string NginxServer::error_log() const { return read_file(prefix_ / "logs" / "error.log"); }

std::vector<NginxLogEntry> NginxServer::access_log(size_t lines) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string text = read_file(prefix_ / "logs" / "access.log");
  // Counting line breaks rather than lines keeps a half-written last entry from counting as
  // complete. With `lines` at 0 the loop is not entered.
  while (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) < lines &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = read_file(prefix_ / "logs" / "access.log");
  }
  std::vector<NginxLogEntry> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    NginxLogEntry e;
    fields >> e.connection >> e.protocol >> e.method >> e.uri >> e.status >> e.body_bytes;
    std::string rest;
    std::getline(fields, rest);
    auto open = rest.find('"');
    auto close = rest.rfind('"');
    // The quotes let a range contain spaces. For the rest ` "bytes=0-99"` the quotes are at 1 and
    // 12, so 10 characters are taken from position 2.
    e.range = open != std::string::npos && close > open ? rest.substr(open + 1, close - open - 1) : "-";
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace launcher::testing
