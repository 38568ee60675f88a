/*
 * Runs HTTP requests over libcurl and keeps finished handles so that later requests to the same
 * origin can reuse their connections. make_http_client constructs a client and runs init, which
 * must succeed before any transfer because it fills the settings that transfers read. A request
 * then passes through run: take a handle for the origin, transfer, give the handle back. The
 * awaited calls hand the blocking ones to the blocking pool. Parallel transfers share the idle map
 * under a mutex, and the DNS cache and TLS sessions under locks that libcurl calls.
 */
#include "user/http/http_client.hpp"

#include <array>
#include <map>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <asio/ip/address.hpp>

#include "shared/embedded_files.hpp"
#include "user/runtime/blocking_call.hpp"
#include "user/http/http_transfer.hpp"

namespace launcher::http {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl's global set-up has to come before its other calls; call_once makes clients created in
// parallel wait until it is done.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The share's locks: one mutex per kind of shared data, as libcurl asks for.
struct ShareLocks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes;

  // The access kind is ignored, so readers exclude each other too; DNS and TLS session data still
  // use separate mutexes.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ShareLocks*>(self)->mutexes[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<ShareLocks*>(self)->mutexes[static_cast<size_t>(data)].unlock();
  }
};

// The certificates of a PEM bundle as a store, or null when it holds none or a broken one.
X509_STORE* parse_ca_store(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  X509_STORE* store = X509_STORE_new();
  if (!bio || store == nullptr) {
    X509_STORE_free(store);
    return nullptr;
  }
  size_t count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++count;
  }
  ERR_clear_error();  // the end of the text reads as a "no start line" error
  if (count == 0) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

// "scheme://host:port" of a URL, the key of the idle handles that hold its connections.
std::string origin_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
  auto part = [&u](CURLUPart which, unsigned flags) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &text, flags) == CURLUE_OK && text != nullptr) out = text;
    curl_free(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  return part(CURLUPART_SCHEME, 0) + "://" + part(CURLUPART_HOST, 0) + ":" + part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// The transfers of one client. Connections stay alive in the multi handles of finished transfers:
// a new request takes an idle handle of its origin and so reuses its connection. libcurl's shared
// connection cache is not used: libcurl 7.88 documents it as unsafe between concurrent threads.
class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(const ClientOptions& options, asio::thread_pool::executor_type blocking)
      : HttpClient(blocking), options_(options) {}

  // Handles go before the share, since libcurl refuses to free a share still in use. The pointers
  // start as null, so this also cleans up after an init that stopped halfway.
  ~CurlHttpClient() override {
    for (auto& [origin, handles] : idle_) {
      for (auto& idle : handles) curl_multi_cleanup(idle.multi);
    }
    if (share_ != nullptr) curl_share_cleanup(share_);
    curl_slist_free_all(resolve_);
    X509_STORE_free(ca_store_);
  }

  Status init() {
    global_init_once();
    ca_bundle_ = std::string(embedded::ca_bundle_pem);
    if (!options_.extra_ca_pem.empty()) {
      ca_bundle_ += "\n";
      ca_bundle_ += options_.extra_ca_pem;
      ca_bundle_ += "\n";
    }
    if (ca_bundle_.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return make_error("no CA certificate is built in");
    }
    ca_store_ = parse_ca_store(ca_bundle_);
    if (ca_store_ == nullptr) return make_error("the built-in CA certificates cannot be read");
    share_ = curl_share_init();
    if (share_ == nullptr) return make_error("libcurl could not create a share");
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ShareLocks::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ShareLocks::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, &locks_);
    if (curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      return make_error("libcurl could not share its DNS cache and TLS sessions");
    }
    for (const auto& pin : options_.address_pins) {
      // A colon or comma has a meaning of its own in the entry built below, so a host containing
      // one is refused.
      if (pin.host.empty() || pin.addresses.empty() || pin.host.find_first_of(":, \t\r\n") != std::string::npos) {
        return make_error(fmt::format("invalid address pin for host '{}'", pin.host));
      }
      std::string entry = fmt::format("{}:{}:", pin.host, pin.port);
      for (size_t i = 0; i < pin.addresses.size(); ++i) {
        std::error_code ec;
        asio::ip::address address = asio::ip::make_address(pin.addresses[i], ec);
        if (ec) return make_error(fmt::format("invalid address '{}' pinned for host '{}'", pin.addresses[i], pin.host));
        if (i > 0) entry += ",";
        entry += address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
      }
      // On failure the append returns null and leaves the old list alone, so resolve_ must not be
      // overwritten before the test; the destructor still frees it.
      curl_slist* next = curl_slist_append(resolve_, entry.c_str());
      if (next == nullptr) return make_error("out of memory");
      resolve_ = next;
    }
    // From here settings_ points into this object's members, so they must not change or move
    // afterwards. CURL_BLOB_NOCOPY means that libcurl reads ca_bundle_ in place.
    settings_.options = &options_;
    settings_.ca_bundle.data = ca_bundle_.data();
    settings_.ca_bundle.len = ca_bundle_.size();
    settings_.ca_bundle.flags = CURL_BLOB_NOCOPY;
    settings_.ca_store = ca_store_;
    settings_.share = share_;
    settings_.resolve = resolve_;
    settings_.environment = options_.environment ? options_.environment : platform::system_environment();
    return {};
  }

  HttpResult<Response> fetch_blocking(const Request& request, std::stop_token stop) override {
    return run(request, nullptr, std::move(stop));
  }

  HttpResult<ResponseHead> stream_blocking(const Request& request, const StreamHandlers& handlers,
                                           std::stop_token stop) override {
    auto result = run(request, &handlers, std::move(stop));
    if (!result.ok()) return std::move(result).error();
    return static_cast<ResponseHead>(std::move(result).value());
  }

  const ClientOptions& options() const override { return options_; }

  // May count handles past their lifetime, because expired ones are removed only when take or give
  // runs.
  size_t idle_handles() const override {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& [origin, handles] : idle_) n += handles.size();
    return n;
  }

 private:
  struct Idle {
    CURLM* multi;
    Clock::time_point since;
  };

  // Between take and give the handle belongs to this call alone, so two parallel requests to one
  // origin use two handles. It goes back after a transfer that returned an error as well.
  HttpResult<Response> run(const Request& request, const StreamHandlers* handlers, std::stop_token stop) {
    std::string origin = origin_of(request.url);
    CURLM* multi = take(origin);
    if (multi == nullptr) return invalid_request_error(request.url, "libcurl could not create a transfer");
    auto result = detail::run_transfer(multi, settings_, request, handlers, std::move(stop));
    give(origin, multi);
    return result;
  }

  CURLM* take(const std::string& origin) {
    std::vector<CURLM*> expired;
    CURLM* found = nullptr;
    {
      std::lock_guard lock(mutex_);
      collect_expired(expired);
      auto it = idle_.find(origin);
      if (it != idle_.end() && !it->second.empty()) {
        // The newest handle is taken, as its connection is the most likely to be still open; older
        // ones are left to expire.
        found = it->second.back().multi;
        it->second.pop_back();
      }
    }
    // Closed after the lock is released, since closing connections can take time and would hold up
    // other requests.
    for (CURLM* m : expired) curl_multi_cleanup(m);
    if (found != nullptr) return found;
    CURLM* multi = curl_multi_init();
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 4L);
    return multi;
  }

  void give(const std::string& origin, CURLM* multi) {
    std::vector<CURLM*> expired;
    {
      std::lock_guard lock(mutex_);
      auto& handles = idle_[origin];
      handles.push_back(Idle{multi, Clock::now()});
      // Drops the oldest first: with a limit of 2 and A and B idle, giving back C closes A. With a
      // limit of 0 even the handle just returned is closed.
      while (handles.size() > options_.max_idle_per_host) {
        expired.push_back(handles.front().multi);
        handles.erase(handles.begin());
      }
      collect_expired(expired);
    }
    for (CURLM* m : expired) curl_multi_cleanup(m);
  }

  // Moves handles unused for longer than the idle lifetime to `out` (called under the lock).
  void collect_expired(std::vector<CURLM*>& out) {
    Clock::time_point limit = Clock::now() - options_.idle_lifetime;
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& handles = it->second;
      // give appends with the current time and take removes from the back, so the oldest is in
      // front and the loop can stop at the first fresh one. With a lifetime of 90 s, a handle idle
      // for 91 s goes and one idle for 89 s stays.
      while (!handles.empty() && handles.front().since < limit) {
        out.push_back(handles.front().multi);
        handles.erase(handles.begin());
      }
      // Emptied origins are erased, so the map does not keep an entry for every host once
      // contacted.
      it = handles.empty() ? idle_.erase(it) : std::next(it);
    }
  }

  ClientOptions options_;
  std::string ca_bundle_;
  X509_STORE* ca_store_ = nullptr;
  ShareLocks locks_;
  CURLSH* share_ = nullptr;
  curl_slist* resolve_ = nullptr;
  detail::TransferSettings settings_;
  // Guards idle_ only; options_ and settings_ need no lock because they are not changed after
  // init.
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Idle>> idle_;
};

}  // namespace

// Not coroutines themselves: the returned awaitable owns the work, which owns the client and the
// request, so nothing refers to this call's arguments once it has returned.
asio::awaitable<HttpResult<Response>> HttpClient::fetch(Request request) {
  // shared_from_this needs a client owned by a shared_ptr, as make_http_client returns it; the
  // captured pointer keeps the client alive as long as the work exists.
  auto work = [self = shared_from_this(), request = std::move(request)](std::stop_token stop) {
    return self->fetch_blocking(request, std::move(stop));
  };
  return run_blocking(blocking_, std::make_unique<decltype(work)>(std::move(work)));
}

asio::awaitable<HttpResult<ResponseHead>> HttpClient::stream(Request request, StreamHandlers handlers) {
  auto work = [self = shared_from_this(), request = std::move(request), handlers = std::move(handlers)](
                  std::stop_token stop) { return self->stream_blocking(request, handlers, std::move(stop)); };
  return run_blocking(blocking_, std::make_unique<decltype(work)>(std::move(work)));
}

Result<std::shared_ptr<HttpClient>> make_http_client(const ClientOptions& options, asio::thread_pool& blocking) {
  auto client = std::make_shared<CurlHttpClient>(options, blocking.get_executor());
  // A client whose init fails is dropped here, and its destructor frees what was already set up.
  if (Status s = client->init(); !s.ok()) return make_error("HTTP client: " + s.error());
  return std::shared_ptr<HttpClient>(std::move(client));
}

}  // namespace launcher::http
