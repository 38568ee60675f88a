#include "support/http2_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/http_test_server.hpp"

extern char** environ;

namespace launcher::testing {

namespace {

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

}  // namespace

Http2TestServer::Http2TestServer(const std::filesystem::path& root, const TestCertificates& certs) {
  const std::string p = prefix_.path().string();
  write_file(prefix_ / "cert.pem", certs.server_cert_pem);
  write_file(prefix_ / "key.pem", certs.server_key_pem);
  std::filesystem::create_directories(prefix_ / "logs");
  port_ = closed_loopback_port();
  std::ostringstream conf;
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "pid " << p << "/nginx.pid;\nerror_log " << p << "/logs/error.log;\n"
       << "events { worker_connections 64; }\n"
       << "http {\n"
       << "  log_format conn '$connection $server_protocol $request_uri';\n"
       << "  access_log " << p << "/logs/access.log conn;\n"
       << "  client_body_temp_path " << p << "/body; proxy_temp_path " << p << "/proxy;\n"
       << "  fastcgi_temp_path " << p << "/fastcgi; uwsgi_temp_path " << p << "/uwsgi; scgi_temp_path " << p
       << "/scgi;\n"
       << "  default_type application/octet-stream;\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << port_ << " ssl http2;\n"
       << "    ssl_certificate " << p << "/cert.pem;\n    ssl_certificate_key " << p << "/key.pem;\n"
       << "    root " << root.string() << ";\n"
       << "  }\n}\n";
  write_file(prefix_ / "nginx.conf", conf.str());

  std::vector<std::string> args{"/usr/sbin/nginx", "-p", p, "-c", p + "/nginx.conf", "-e", p + "/logs/error.log"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start nginx");
  }
  pid_ = pid;
  for (int i = 0; i < 500; ++i) {
    if (accepts_connections(port_)) return;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("nginx ended at start: " + read_file(prefix_ / "logs" / "error.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  throw std::runtime_error("nginx did not start listening");
}

Http2TestServer::~Http2TestServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::vector<AccessLogEntry> Http2TestServer::access_log() const {
  std::vector<AccessLogEntry> out;
  std::istringstream in(read_file(prefix_ / "logs" / "access.log"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    AccessLogEntry e;
    fields >> e.connection >> e.protocol >> e.uri;
    out.push_back(e);
  }
  return out;
}

}  // namespace launcher::testing
