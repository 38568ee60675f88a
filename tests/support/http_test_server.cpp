/*
 * Runs servers inside the test process: one on cpp-httplib that serves a folder and spoils chosen
 * answers, and one on bare sockets that misbehaves below HTTP. In the first, a pool thread records
 * the request and copies the fault for its path under a mutex, then answers without the lock;
 * larger answers leave through a callback that runs after the handler has returned. Faults can
 * therefore be changed while answers are under way and touch only later requests. Stopping first
 * wakes the answers that are waiting, then joins the listening thread.
 */
#include "support/http_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

namespace launcher::testing {

namespace {

// The most that one write of a body carries: 40,000 bytes go out as 16,384, 16,384 and 7,232.
constexpr size_t kPiece = 16 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative values, which a plain char above 127 can
    // have.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

int port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// The server's socket of the connection from `remote_port` (the server library does not expose it).
int find_connection_socket(int local_port, int remote_port) {
  // A client in the same process has a socket with the same two ports swapped, so both must match.
  // With the server on 8080 and the client on 50000, only the socket with local 8080 and peer
  // 50000 is the server's. If the folder cannot be read, the loop does not run and the result is
  // -1.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    struct stat st {};
    // Other threads open and close descriptors during the walk, so one that has gone since it was
    // listed is passed over.
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    // This fails for the listening socket, which has no peer, and so leaves it out.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (port_of(local) == local_port && port_of(peer) == remote_port) return fd;
  }
  return -1;
}

// Makes the coming close of a socket send a reset instead of a normal end.
void arm_reset(int fd) {
  if (fd < 0) return;
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Resets a connection at once and leaves its descriptor open for its owner to close: connecting a
// TCP socket to AF_UNSPEC aborts the connection with a reset.
void reset_now(int fd) {
  if (fd < 0) return;
  // A close here would free the number for another connection, which the library would then close
  // by mistake.
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  (void)connect(fd, &unspec, sizeof unspec);
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::error_code ec;
  // A folder or a missing file gives nothing and ends as a 404, while an empty file gives an empty
  // string and is answered normally.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A single byte range "bytes=a-b", "bytes=a-" or "bytes=-n"; none for anything else.
struct ByteRange {
  // When set, `first` is a count of bytes from the end instead of a position, and `last` stays
  // empty.
  bool suffix = false;
  uint64_t first = 0;
  std::optional<uint64_t> last;
};
// Nothing means that the caller sends the whole body with 200. "bytes=100-199" gives first 100 and
// last 199, "bytes=500-" leaves last empty, "bytes=-20" gives a suffix of 20, and "bytes=9-3" and
// "bytes=-" give nothing.
std::optional<ByteRange> parse_range(const std::string& value) {
  if (value.rfind("bytes=", 0) != 0) return std::nullopt;
  std::string ranges = value.substr(6);
  if (ranges.find(',') != std::string::npos) return std::nullopt;
  auto dash = ranges.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string a = ranges.substr(0, dash), b = ranges.substr(dash + 1);
  auto digits = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  ByteRange r;
  if (a.empty()) {
    if (!digits(b)) return std::nullopt;
    r.suffix = true;
    r.first = std::stoull(b);
    return r;
  }
  if (!digits(a) || (!b.empty() && !digits(b))) return std::nullopt;
  r.first = std::stoull(a);
  if (!b.empty()) r.last = std::stoull(b);
  if (r.last && *r.last < r.first) return std::nullopt;
  return r;
}

}  // namespace

// The first header of that name wins. A missing header and an empty one both give an empty string.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

struct HttpTestServer::Impl {
  std::filesystem::path root;
  bool tls = false;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  // Guards `faults` and `log`. The sleeps use wait_mutex instead, so a delayed answer does not
  // hold up other requests.
  mutable std::mutex mutex;
  std::map<std::string, PathFault> faults;
  std::vector<RecordedRequest> log;

  // Answers under way: counted from the request until the body was sent.
  std::atomic<size_t> in_flight{0};
  std::atomic<size_t> max_in_flight{0};
  struct InFlight {
    explicit InFlight(Impl& impl) : impl(impl) {
      size_t now = ++impl.in_flight;
      size_t seen = impl.max_in_flight.load();
      // A failed exchange reloads `seen` with the present maximum, so the loop ends once this
      // count is stored or a value at least as high is there. If two threads bring 4 and 5 to a
      // maximum of 3, it ends at 5 in either order.
      while (now > seen && !impl.max_in_flight.compare_exchange_weak(seen, now)) {
      }
    }
    ~InFlight() { --impl.in_flight; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    Impl& impl;
  };

  std::atomic<bool> stopping{false};
  std::mutex wait_mutex;
  std::condition_variable wake;

  // Sleeps for `d`; false when the server stops first.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(wait_mutex);
    // The flag is tested before sleeping too, so a pause that begins after the stop returns at
    // once.
    return !wake.wait_for(lock, d, [this] { return stopping.load(); });
  }

  void start() {
    // A connection keeps its pool thread through delays, stalls and keep-alive waits, so at most
    // 32 are served at once.
    server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    server->set_keep_alive_timeout(5);
    server->set_tcp_nodelay(true);
    // The library sends HEAD requests to this handler as well.
    server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("test server: cannot bind 127.0.0.1");
    thread = std::thread([this] { server->listen_after_bind(); });
    // Waits up to 5 s (500 steps of 10 ms). The library's stop works only on a running server, and
    // the join in stop() relies on it.
    for (int i = 0; i < 500 && !server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!server->is_running()) throw std::runtime_error("test server did not start");
  }

  void stop() {
    // The flag comes first: the listening thread waits for the pool on its way out, and a long
    // stall would otherwise hold up the join.
    stopping = true;
    wake.notify_all();
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    // Taken before the delay, so answers being held back count too. Only the copy in the content
    // callback outlives this function; the other answers stop counting when it returns.
    auto answering = std::make_shared<InFlight>(*this);
    RecordedRequest record;
    record.method = req.method;
    record.path = req.path;
    record.target = req.target;
    for (const auto& [k, v] : req.headers) {
      // The library adds these four to the headers itself; the client did not send them.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      record.headers.emplace_back(k, v);
    }
    record.remote_addr = req.remote_addr;
    record.remote_port = req.remote_port;
    PathFault fault;
    {
      std::lock_guard lock(mutex);
      // Recorded before any delay, so a test can see the request while its answer is still held
      // back.
      log.push_back(record);
      if (auto it = faults.find(req.path); it != faults.end()) fault = it->second;
    }
    // The ranges are answered here (so that 416 and faults inside a range work); the library must not
    // cut the answer again.
    const_cast<httplib::Request&>(req).ranges.clear();

    if (fault.delay.count() > 0 && !pause(fault.delay)) return;
    for (const auto& [k, v] : fault.headers) res.set_header(k, v);
    if (fault.redirect) {
      res.status = fault.redirect_status;
      res.set_header("Location", *fault.redirect);
      res.set_content("redirect", "application/octet-stream");
      return;
    }
    // A status combined with a broken body skips the short answer below and goes through the
    // content callback. Status 500 with cut_after 4 announces the 9 bytes of "error 500" and sends
    // "erro".
    const bool broken_body = fault.stall_after || fault.cut_after || fault.reset_after;
    if (fault.status != 0 && !broken_body) {
      res.status = fault.status;
      res.set_content(fault.body.value_or("error " + std::to_string(fault.status)), "application/octet-stream");
      return;
    }
    if (fault.endless) {
      res.status = 200;
      // Chunked, because there is no length to announce. The one call keeps writing until the
      // client has gone or the server stops.
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        std::string block(kPiece, 'x');
        while (!stopping && sink.is_writable()) {
          if (!sink.write(block.data(), block.size())) return false;
        }
        return false;
      });
      return;
    }

    std::optional<std::string> content = fault.body;
    if (!content && fault.status != 0) content = "error " + std::to_string(fault.status);
    // The leading slash has to go: joined with an absolute path, `root` would be replaced by it. A
    // path with two dots in a row is answered with 404, even inside a name such as "a..b".
    if (!content && !root.empty() && req.path.find("..") == std::string::npos) {
      content = read_whole(root / std::filesystem::path(req.path).relative_path());
    }
    if (!content) {
      res.status = 404;
      res.set_content("not found", "application/octet-stream");
      return;
    }
    // Shared with the callback, which reads it after this function has returned.
    auto data = std::make_shared<std::string>(std::move(*content));
    uint64_t size = data->size();
    uint64_t first = 0, length = size;
    res.status = fault.status != 0 ? fault.status : 200;
    // A fault with a status or ignore_range sends the full body whatever Range asks, as a server
    // without range support does.
    const bool whole = fault.ignore_range || fault.status != 0;
    if (auto range = whole ? std::nullopt : parse_range(req.get_header_value("Range"))) {
      if (range->suffix) {
        // Of 1000 bytes, "bytes=-200" starts at 800 with length 200, and "bytes=-5000" is cut down
        // to the whole body.
        length = std::min<uint64_t>(range->first, size);
        first = size - length;
      } else if (range->first >= size) {
        // An empty body ends here for every range with a start, so `size - 1` below cannot wrap
        // around.
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        res.set_content("", "application/octet-stream");
        return;
      } else {
        first = range->first;
        // An end past the body is pulled back: "bytes=900-2000" of 1000 bytes gives last 999,
        // length 100 and "bytes 900-999/1000".
        uint64_t last = std::min<uint64_t>(range->last.value_or(size - 1), size - 1);
        length = last - first + 1;
      }
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) +
                                          "/" + std::to_string(size));
    }
    // Nothing is streamed for an empty body, so stalls, cuts and resets do not happen in it.
    if (length == 0) {
      res.set_content("", "application/octet-stream");
      return;
    }
    // Remembers across calls that the stall is over; later offsets are still past stall_after and
    // would stall again.
    auto stalled = std::make_shared<bool>(false);
    int local_port = port, remote_port = req.remote_port;
    res.set_content_provider(length, "application/octet-stream",
                             [this, data, first, fault, stalled, local_port, remote_port, answering](
                                 size_t offset, size_t want, httplib::DataSink& sink) {
                               // `offset` counts from the start of the answered range, so
                               // cut_after 100 on a range from 500 breaks at byte 600 of the file.
                               // Each fault shortens the write to end exactly at its point, and
                               // the next call then acts on it: stall_after 20,000 writes 16,384,
                               // then 3,616, then pauses.
                               size_t limit = want;
                               if (fault.stall_after && !*stalled) {
                                 if (offset >= *fault.stall_after) {
                                   *stalled = true;
                                   if (!pause(fault.stall_for)) return false;
                                 } else {
                                   limit = std::min(limit, *fault.stall_after - offset);
                                 }
                               }
                               if (fault.cut_after) {
                                 // Returning false makes the library drop the connection, though
                                 // the headers promised more bytes.
                                 if (offset >= *fault.cut_after) return false;
                                 limit = std::min(limit, *fault.cut_after - offset);
                               }
                               if (fault.reset_after) {
                                 if (offset >= *fault.reset_after) {
                                   // The client sees a connection reset here, where a cut looks
                                   // like an early end.
                                   reset_now(find_connection_socket(local_port, remote_port));
                                   return false;
                                 }
                                 limit = std::min(limit, *fault.reset_after - offset);
                               }
                               limit = std::min(limit, kPiece);
                               return sink.write(data->data() + first + offset, limit);
                             });
  }
};

HttpTestServer::HttpTestServer(std::filesystem::path root) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(root);
  impl_->server = std::make_unique<httplib::Server>();
  impl_->start();
}

HttpTestServer::HttpTestServer(std::filesystem::path root, const TestCertificates& tls)
    : impl_(std::make_unique<Impl>()) {
  // Root and server must be in place before start(), which registers the handler and begins to
  // accept requests.
  impl_->root = std::move(root);
  impl_->tls = true;
  // A memory BIO reads straight from the text in `tls` without copying it; it is used up within
  // this constructor.
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
      BIO_new_mem_buf(tls.server_cert_pem.data(), static_cast<int>(tls.server_cert_pem.size())), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(tls.server_key_pem.data(), static_cast<int>(tls.server_key_pem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr),
                                                   &X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!cert || !key) throw std::runtime_error("test server: bad certificate or key");
  // OpenSSL takes its own references, so the certificate and key here can be released at the end
  // of the constructor.
  auto server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  if (!server->is_valid()) throw std::runtime_error("test server: TLS setup failed");
  impl_->server = std::move(server);
  impl_->start();
}

// Must come before Impl goes, because running handlers use its members.
HttpTestServer::~HttpTestServer() { impl_->stop(); }

int HttpTestServer::port() const { return impl_->port; }

std::string HttpTestServer::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string HttpTestServer::url(std::string_view path) const { return base_url() + std::string(path); }

void HttpTestServer::set_fault(const std::string& path, PathFault fault) {
  std::lock_guard lock(impl_->mutex);
  // Replaces the whole earlier fault of this path; the two are not merged.
  impl_->faults[path] = std::move(fault);
}

void HttpTestServer::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

size_t HttpTestServer::max_in_flight() const { return impl_->max_in_flight.load(); }

// Starts from the answers still under way: with 3 of them, the new maximum begins at 3.
void HttpTestServer::reset_max_in_flight() { impl_->max_in_flight = impl_->in_flight.load(); }

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<RecordedRequest> HttpTestServer::requests_for(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    // Compared with the path and not the target, so requests with different queries all count.
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void HttpTestServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

// ---- RawTcpServer ----

struct RawTcpServer::Impl {
  Behaviour behaviour;
  int listen_fd = -1;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> accepted{0};
  std::mutex mutex;
  std::vector<int> held;  // silent connections, closed at the end

  // Takes connections one after another; the next is accepted only when the one before is closed
  // or put aside as silent.
  void serve() {
    while (!stopping) {
      int fd = accept(listen_fd, nullptr, nullptr);
      if (fd < 0) {
        // The destructor shuts the listening socket down to get accept to return. Other failures
        // are tried again after a short rest, which keeps the loop from spinning.
        if (stopping) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      ++accepted;
      if (behaviour == Behaviour::Silent) {
        std::lock_guard lock(mutex);
        // Left open and unread, so the client is connected but gets no answer.
        held.push_back(fd);
        continue;
      }
      // Read the request head (the client sends it at once).
      std::string got;
      char buf[4096];
      // Each read waits at most 2 s, so a client that sends half a head and then goes quiet cannot
      // hold this thread for good.
      timeval tv{2, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // Closing a socket with unread input sends a reset on Linux, so the head is read first even
      // where a normal end is wanted.
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      if (behaviour == Behaviour::ResetAfterRequest) arm_reset(fd);
      if (behaviour == Behaviour::GarbageReply) {
        const char reply[] = "SSH-2.0-NotHttp\r\n\r\n";
        (void)send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
      }
      close(fd);
    }
  }
};

RawTcpServer::RawTcpServer(Behaviour behaviour) : impl_(std::make_unique<Impl>()) {
  impl_->behaviour = behaviour;
  impl_->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (impl_->listen_fd < 0 || bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(impl_->listen_fd, 16) != 0) {
    throw std::runtime_error("raw test server: cannot listen");
  }
  socklen_t len = sizeof addr;
  // Port 0 let the kernel choose; this reads back its choice. Listening has begun by now, so
  // clients can connect before the thread runs.
  getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  impl_->thread = std::thread([this] { impl_->serve(); });
}

RawTcpServer::~RawTcpServer() {
  impl_->stopping = true;
  // Shutting down wakes a blocked accept, which must find `stopping` already set. The descriptor
  // is closed only after the join, so its number cannot be reused while serve() still has it.
  shutdown(impl_->listen_fd, SHUT_RDWR);
  if (impl_->thread.joinable()) impl_->thread.join();
  close(impl_->listen_fd);
  std::lock_guard lock(impl_->mutex);
  for (int fd : impl_->held) close(fd);
}

size_t RawTcpServer::connections() const { return impl_->accepted; }

// Finds a port by binding without listening and then letting it go, so a connection to it is
// refused as long as nothing else takes the port.
int closed_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace launcher::testing
