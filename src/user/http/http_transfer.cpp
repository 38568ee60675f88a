/*
 * Carries one HTTP request to its final answer on a multi handle lent by the caller, following
 * redirects itself. run() makes a new easy handle for each hop and drives it, while libcurl calls
 * back into the same object: header lines fill the hop's state, the blank line decides between
 * redirect, dropped error answer and final head, and body pieces go to the handlers or into the
 * response. A callback cannot hand back an error, so it records a StopReason and makes libcurl
 * fail; run() looks at that reason before libcurl's own result. Settings, request and handlers are
 * only referred to and must outlive the call.
 */
#include "user/http/http_transfer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <openssl/ssl.h>

namespace launcher::http::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Body bytes of a redirect or of a dropped error answer that are read (to keep the connection) before
// the transfer is simply ended.
constexpr uint64_t kDiscardLimit = 64 * 1024;
// How long after its head the body of a redirect or of a dropped error answer is still read. Its
// status has decided the answer: the rest only keeps the connection, where it comes right away.
constexpr std::chrono::milliseconds kDiscardTime{200};
// A long because curl_easy_setopt is variadic and reads this option as one; an int would be passed
// with the wrong type.
constexpr long kBufferSize = 128 * 1024;
// The longest single wait for the network, and so about how late a cancel request is noticed on a
// silent connection.
constexpr std::chrono::milliseconds kPollInterval{100};

// Why this side ended the transfer. None leaves the verdict to libcurl's result; DiscardDone is
// the one reason that counts as success.
enum class StopReason { None, Cancelled, TooLarge, Aborted, IdleTimeout, TotalTimeout, DiscardDone };

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The back also loses CR and LF, since libcurl passes header lines with their line ending. A blank
// line thus becomes empty, which header_line takes as the end of the head.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> parse_decimal(std::string_view s) {
  // Nineteen digits fit: 9999999999999999999 is below the 64-bit maximum of 18446744073709551615,
  // so the loop cannot overflow. Twenty digits are refused, even for values that would still fit.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Other 3xx answers, such as 304, are treated as final even when they carry a Location.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// CR or LF in a value would start a new header line, and NUL would cut the text short where it is
// passed on as a C string. The explicit length 3 is needed because the set itself contains a NUL.
bool valid_header(const Header& h) {
  if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), is_token_char)) return false;
  return h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// The lower-case scheme of an absolute URL, or "" when it does not parse.
std::string url_scheme(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) return {};
  std::string out = lower_ascii(scheme);
  // The string was allocated by libcurl and must go back through curl_free, after the copy is
  // made.
  curl_free(scheme);
  return out;
}

// The address a redirect's Location names, resolved against the URL that answered (as libcurl
// resolves it), or "" when it does not parse. libcurl gives its own result only for a transfer that
// ran to its end, not for one ended early because its body was not worth waiting for.
std::string resolve_location(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return {};
  }
  char* resolved = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK || resolved == nullptr) return {};
  std::string out = resolved;
  curl_free(resolved);
  return out;
}

// libcurl's TLS set-up hook: the connection trusts exactly the client's store.
CURLcode use_ca_store(CURL*, void* ssl_ctx, void* store) {
  // The set1 form takes a reference of its own, so freeing the context leaves the client's store
  // alive for the next connection. The set form without the 1 would take over the caller's
  // reference.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool slist_append(Slist& list, const std::string& item) {
  // On failure libcurl returns null and leaves the old list intact, still owned by `list`.
  curl_slist* next = curl_slist_append(list.get(), item.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  // Appending to a non-empty list returns the same head pointer, so the release above must come
  // first; reset alone would free the list it is about to keep.
  list.reset(next);
  return true;
}

// One request: the state that libcurl's callbacks share with the loop.
class Transfer {
 public:
  Transfer(CURLM* multi, const TransferSettings& settings, const Request& request, const StreamHandlers* handlers,
           std::stop_token stop)
      : multi_(multi), settings_(settings), request_(request), handlers_(handlers), stop_(std::move(stop)) {}

  // Call once per object: the response is moved out at the end.
  HttpResult<Response> run();

 private:
  // The state of one hop (one request/response on the redirect chain).
  struct Hop {
    // Stays 0 when the status line has no readable three-digit code.
    long status = 0;
    std::string version;
    std::vector<Header> headers;
    bool redirect = false;    // this answer is a redirect that will be followed
    // Once set, later header lines count as trailers. It also becomes the error's
    // response_started.
    bool final_head = false;  // the final answer's head is known
    bool discard = false;     // the body is read but not kept (a redirect's, or an error answer's)
    // Meaningful only while discard is true.
    Clock::time_point discard_until{};
    uint64_t discarded = 0;
    uint64_t received = 0;
  };

  // libcurl takes plain function pointers, so these static functions get the object through `self`
  // and forward to the members below.
  static size_t on_header_line(char* data, size_t size, size_t count, void* self);
  static size_t on_body(char* data, size_t size, size_t count, void* self);
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  // This and the next two return false to end the transfer, after storing the reason in
  // stop_reason_.
  bool header_line(std::string_view line);
  bool headers_complete();
  bool body(std::string_view piece);
  bool cancel_requested() const;

  // Sets up `easy` for the current hop; an error refuses the request before it is sent.
  std::optional<HttpError> configure(CURL* easy, Slist& headers);
  void apply_proxy(CURL* easy);

  // Not owned. Each hop's easy handle is added to it and must be removed again before that handle
  // is destroyed.
  CURLM* multi_;
  const TransferSettings& settings_;
  const Request& request_;
  // Null for a whole-body call, which collects the body in response_.
  const StreamHandlers* handlers_;
  std::stop_token stop_;

  // The current hop's URL; it changes with each redirect followed, so errors name the address that
  // failed.
  std::string url_;
  Hop hop_;
  // Set only while a hop is running; headers_complete queries it from inside a callback.
  CURL* easy_ = nullptr;
  // Not reset between hops: new_connections adds up over the chain, and the head is filled in once
  // the final answer is known.
  Response response_;
  StopReason stop_reason_ = StopReason::None;
  bool waited_ = false;  // on_waiting was called
  Clock::time_point last_activity_;
  // libcurl writes here while an easy handle exists. As a member it outlives each hop's handle.
  char error_buffer_[CURL_ERROR_SIZE] = {};
};

bool Transfer::cancel_requested() const {
  if (stop_.stop_requested()) return true;
  // Relaxed is enough because only the flag's own value is used; no other data is read on the
  // strength of it.
  if (request_.cancel != nullptr && request_.cancel->load(std::memory_order_relaxed)) return true;
  return request_.cancelled && request_.cancelled();
}

size_t Transfer::on_header_line(char* data, size_t size, size_t count, void* self) {
  size_t n = size * count;
  // Returning a count other than n makes libcurl fail the transfer, so 0 signals a stop. on_body
  // works the same way.
  return static_cast<Transfer*>(self)->header_line(std::string_view(data, n)) ? n : 0;
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) {
  size_t n = size * count;
  return static_cast<Transfer*>(self)->body(std::string_view(data, n)) ? n : 0;
}

int Transfer::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(self);
  // Keeps the first reason: a stop recorded by another callback is not overwritten by a later
  // cancel. Any non-zero return makes libcurl abort.
  if (t->stop_reason_ == StopReason::None && t->cancel_requested()) t->stop_reason_ = StopReason::Cancelled;
  return t->stop_reason_ == StopReason::None ? 0 : 1;
}

bool Transfer::header_line(std::string_view line) {
  last_activity_ = Clock::now();
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new answer on this hop (after a 1xx one, or the first).
    hop_.status = 0;
    // Headers of an interim answer must not mix with those of the answer that follows it.
    hop_.headers.clear();
    auto space = line.find(' ');
    // "HTTP/1.1 200 OK" has its first space at 8, so 3 characters from position 5 give "1.1";
    // "HTTP/2 200" gives "2". Without a space the version is empty.
    hop_.version = std::string(line.substr(5, space == std::string_view::npos ? 0 : space - 5));
    // The length test makes sure that three characters follow the space: "HTTP/2 200" has size 10
    // and its space at 6, which just passes.
    if (space != std::string_view::npos && line.size() >= space + 4) {
      hop_.status = static_cast<long>(parse_decimal(line.substr(space + 1, 3)).value_or(0));
    }
    return true;
  }
  if (hop_.final_head) return true;  // trailers after the body
  std::string_view text = trim_ows(line);
  if (text.empty()) return headers_complete();
  // An old-style folded line continues the previous value, joined by one space: "a: b" followed by
  // " c" gives "b c".
  if ((line.front() == ' ' || line.front() == '\t') && !hop_.headers.empty()) {
    hop_.headers.back().value += " ";
    hop_.headers.back().value += text;
    return true;
  }
  auto colon = text.find(':');
  // A line without a colon is skipped and does not fail the answer.
  if (colon == std::string_view::npos) return true;
  // Names are stored in lower case, which lets the searches for "location" compare directly.
  hop_.headers.push_back(
      Header{lower_ascii(trim_ows(text.substr(0, colon))), std::string(trim_ows(text.substr(colon + 1)))});
  return true;
}

// Sorts the finished head into interim, redirect or final answer. Only a final one reaches
// response_ and the handlers.
bool Transfer::headers_complete() {
  if (hop_.status >= 100 && hop_.status < 200) return true;  // an interim answer; the real one follows
  bool has_location =
      std::any_of(hop_.headers.begin(), hop_.headers.end(), [](const Header& h) { return h.name == "location"; });
  if (is_redirect_status(hop_.status) && has_location) {
    // Nobody reads a redirect's body: it is dropped as an error answer's is, and the Location is
    // followed whether it breaks off, stalls or comes whole.
    hop_.redirect = true;
    hop_.discard = true;
    hop_.discard_until = Clock::now() + kDiscardTime;
    return true;
  }
  // Set before the checks below, so an error raised by them already counts as one after the
  // response started.
  hop_.final_head = true;
  response_.status = hop_.status;
  response_.http_version = hop_.version;
  response_.headers = hop_.headers;
  response_.url = url_;
  if (char* effective = nullptr;
      curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    response_.url = effective;
  }
  response_.content_length.reset();
  // A length that is not a plain number leaves content_length empty; the size limit then works on
  // received bytes alone.
  if (auto length = response_.header("content-length")) response_.content_length = parse_decimal(*length);
  // A HEAD answer announces a length without sending a body, so that length is not held against
  // max_body_bytes.
  if (request_.method == Method::Head) return true;

  // Applies only where the body would be kept or handed on. A large error page that is to be
  // dropped still yields its status instead of TooLarge. A length equal to the limit passes.
  if (request_.max_body_bytes && response_.content_length && *response_.content_length > *request_.max_body_bytes &&
      (handlers_ != nullptr || response_.success() || request_.read_error_body)) {
    stop_reason_ = StopReason::TooLarge;
    return false;
  }
  if (handlers_ != nullptr) {
    if (handlers_->on_headers && !handlers_->on_headers(response_)) {
      stop_reason_ = StopReason::Aborted;
      return false;
    }
    return true;
  }
  // Streaming calls have returned above, so their on_data also receives the bodies of error
  // answers.
  if (!response_.success() && !request_.read_error_body) {
    hop_.discard = true;
    hop_.discard_until = Clock::now() + kDiscardTime;
    return true;
  }
  if (response_.content_length) {
    // The reservation is capped at 64 MiB, so a huge announced length cannot claim memory before
    // bytes arrive. For 5 GiB without a limit, 64 MiB are reserved and the string grows from
    // there.
    uint64_t limit = request_.max_body_bytes.value_or(*response_.content_length);
    response_.body.reserve(static_cast<size_t>(std::min<uint64_t>({*response_.content_length, limit, 64ULL << 20})));
  }
  return true;
}

bool Transfer::body(std::string_view piece) {
  last_activity_ = Clock::now();
  // Dropped bytes touch neither the size limit, the handlers nor the progress report.
  if (hop_.discard) {
    hop_.discarded += piece.size();
    // Exactly 65536 bytes still pass; one more ends the transfer as DiscardDone, which run()
    // treats as success.
    if (hop_.discarded > kDiscardLimit) {
      stop_reason_ = StopReason::DiscardDone;
      return false;
    }
    return true;
  }
  if (cancel_requested()) {
    stop_reason_ = StopReason::Cancelled;
    return false;
  }
  // Counted before delivery, so a piece that crosses the limit is withheld whole: limit 1000, 900
  // received and a piece of 200 make 1100, and the receiver keeps the first 900.
  hop_.received += piece.size();
  if (request_.max_body_bytes && hop_.received > *request_.max_body_bytes) {
    stop_reason_ = StopReason::TooLarge;
    return false;
  }
  if (handlers_ != nullptr) {
    if (handlers_->on_data && !handlers_->on_data(piece)) {
      stop_reason_ = StopReason::Aborted;
      return false;
    }
  } else {
    response_.body.append(piece);
  }
  // Reported after delivery, so the count covers only bytes that the receiver has accepted.
  if (request_.on_progress) request_.on_progress(TransferProgress{hop_.received, response_.content_length});
  return true;
}

// Runs for each hop, since the environment's proxy is looked up by the scheme of the current URL
// and a redirect may change that.
void Transfer::apply_proxy(CURL* easy) {
  const ProxySetting& proxy = settings_.options->proxy;
  switch (proxy.mode) {
    case ProxySetting::Mode::Direct:
      // An empty string switches proxies off. Leaving the option unset would let libcurl consult
      // the environment itself.
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
      break;
    case ProxySetting::Mode::Url:
      curl_easy_setopt(easy, CURLOPT_PROXY, proxy.url.c_str());
      // Overrides a no_proxy variable in the environment, so the configured proxy serves all
      // hosts.
      curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
      break;
    case ProxySetting::Mode::Environment: {
      // Read here rather than by libcurl, which ignores upper-case HTTP_PROXY.
      auto env = environment_proxy(url_scheme(url_), settings_.environment);
      if (env) {
        curl_easy_setopt(easy, CURLOPT_PROXY, env->proxy.c_str());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, env->no_proxy.c_str());
        // libcurl copies string options, so the texts may go now.
      } else {
        // Nothing found by our own lookup has to mean no proxy, so libcurl's lookup is switched
        // off here as well.
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
      }
      break;
    }
  }
}

// The caller owns `headers` because libcurl keeps only the pointer: the list must live until the
// hop's transfer is over.
std::optional<HttpError> Transfer::configure(CURL* easy, Slist& headers) {
  const ClientOptions& o = *settings_.options;
  std::string scheme = url_scheme(url_);
  if (scheme.empty()) return invalid_request_error(url_, "invalid url");
  if (scheme != "http" && scheme != "https") return invalid_request_error(url_, "unsupported url scheme");

  curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
  // Keeps libcurl from using signals for time-outs, which do not go well with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // run() follows redirects itself, to check schemes and count hops. libcurl also reports a
  // redirect's target only while it is not following.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // HTTP/2 is offered on TLS connections only; plain http stays with HTTP/1.1.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_SHARE, settings_.share);

  // Only the built-in roots: no system bundle, no system folder. Parsing the bundle costs about 25 ms
  // of processor time, so every connection gets the store parsed once instead of the PEM text.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  // The PEM bundle is the fallback when there is no parsed store or libcurl refuses either option
  // of the hook.
  if (settings_.ca_store == nullptr || curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, settings_.ca_store) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &use_ca_store) != CURLE_OK) {
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &settings_.ca_bundle);
  }
  // libcurl keeps separate trust options for the certificate of an HTTPS proxy, so these repeat
  // the choice made for the server.
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &settings_.ca_bundle);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 is the value that demands a certificate matching the host name.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);

  if (o.connect_timeout)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout->count()));
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  // One setting serves both as the quiet time before the first probe and as the gap between
  // probes.
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.tcp_keepalive_idle.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.tcp_keepalive_idle.count()));
  // A kept connection that has been idle for longer than this is not reused.
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_lifetime.count()));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferSize);
  if (settings_.resolve != nullptr) curl_easy_setopt(easy, CURLOPT_RESOLVE, settings_.resolve);
  if (o.user_agent) curl_easy_setopt(easy, CURLOPT_USERAGENT, o.user_agent->c_str());
  apply_proxy(easy);
  // Without this, the proxy's answer to CONNECT would reach on_header_line, and its 200 would be
  // taken for the server's final head.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  if (request_.range) {
    if (!valid_header(Header{"Range", *request_.range}))
      return invalid_request_error(url_, "invalid Range header value");
    if (!slist_append(headers, "Range: " + *request_.range)) return invalid_request_error(url_, "out of memory");
  }
  for (const auto& h : request_.headers) {
    if (!valid_header(h)) return invalid_request_error(url_, fmt::format("invalid request header '{}'", h.name));
    // libcurl's own notation: "Name;" sends the header with an empty value, while "Name:" would
    // remove the header instead.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    if (!slist_append(headers, line)) return invalid_request_error(url_, "out of memory");
  }
  if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  if (request_.method == Method::Head) curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header_line);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  // Progress calls are off by default; on_progress would not run without this.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  return std::nullopt;
}

HttpResult<Response> Transfer::run() {
  const ClientOptions& o = *settings_.options;
  url_ = request_.url;
  // The request's own time-out replaces the client's. The deadline is fixed once, before the loop,
  // so all hops share it.
  std::optional<std::chrono::milliseconds> total = request_.timeout ? request_.timeout : o.total_timeout;
  const Clock::time_point started = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (total) deadline = started + *total;

  for (unsigned redirects = 0;; ++redirects) {
    // Checked before each hop, so a cancelled request does not go on to the next address.
    if (cancel_requested()) return cancelled_error(url_);
    hop_ = Hop{};
    stop_reason_ = StopReason::None;
    error_buffer_[0] = '\0';

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) return invalid_request_error(url_, "libcurl could not create a transfer");
    easy_ = easy.get();
    Slist headers;
    if (auto refused = configure(easy.get(), headers)) return std::move(*refused);

    if (curl_multi_add_handle(multi_, easy.get()) != CURLM_OK) {
      return invalid_request_error(url_, "libcurl could not start the transfer");
    }
    const Clock::time_point hop_start = Clock::now();
    last_activity_ = hop_start;
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
      int running = 0;
      // The callbacks run inside this call, so stop_reason_ and hop_ may have changed when it
      // returns.
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) {
        // A multi error has no code for the transfer itself. This one has no case in classify, so
        // the error gets kind Other, with the multi handle's text as its first cause.
        result = CURLE_FAILED_INIT;
        std::snprintf(error_buffer_, sizeof error_buffer_, "%s", curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        // The result is copied out because the message is valid only until the handle is removed.
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.get()) {
          result = msg->data.result;
          done = true;
        }
      }
      // Comes before the time checks, so a transfer that has just finished is not reported as
      // timed out.
      if (done || stop_reason_ != StopReason::None) break;
      if (cancel_requested()) {
        stop_reason_ = StopReason::Cancelled;
        break;
      }
      if (!waited_ && handlers_ != nullptr && handlers_->on_waiting) {
        // The receiver's work takes the time the answer needs to arrive; what arrived meanwhile is
        // taken at once, without waiting.
        waited_ = true;
        handlers_->on_waiting();
        continue;
      }
      Clock::time_point now = Clock::now();
      // Tested before the deadline: a stalled body that nobody needs ends as done, not as a
      // time-out.
      if (hop_.discard && now >= hop_.discard_until) {
        stop_reason_ = StopReason::DiscardDone;
        break;
      }
      if (deadline && now >= *deadline) {
        stop_reason_ = StopReason::TotalTimeout;
        break;
      }
      if (o.read_timeout) {
        // The idle clock runs once the connection is set up and the request is on its way
        // (the connect time-out covers the time before).
        curl_off_t pretransfer_us = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
        if (pretransfer_us > 0) {
          // Silence counts from the later of the last bytes and the end of set-up. With set-up
          // done after 800 ms, a read time-out of 30 s and no data, the limit is passed at 30.8 s,
          // not at 30 s.
          Clock::time_point since = std::max(last_activity_, hop_start + std::chrono::microseconds(pretransfer_us));
          if (now - since > *o.read_timeout) {
            stop_reason_ = StopReason::IdleTimeout;
            break;
          }
        }
      }
      auto wait = kPollInterval;
      if (hop_.discard) {
        // The cast cuts off fractions: 3.4 ms left would become 3 and wake the loop too early,
        // then spin on waits of 0. The extra millisecond makes it 4, past the target.
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(hop_.discard_until - now) +
                                  std::chrono::milliseconds(1));
      }
      if (deadline) {
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now) +
                                  std::chrono::milliseconds(1));
      }
      if (curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) {
        // A failing poll returns at once; the short sleep keeps the loop from using a whole
        // processor core.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }

    // All details are read while the handle exists. Strings such as the redirect target belong to
    // it and are copied.
    long os_errno = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &os_errno);
    curl_off_t connect_us = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_CONNECT_TIME_T, &connect_us);
    long connects = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_NUM_CONNECTS, &connects);
    response_.new_connections += static_cast<unsigned>(std::max(0L, connects));
    std::string location;
    if (char* target = nullptr; curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) {
      location = target;
    }
    // Each way out of the loop above passes here: the handle has to leave the multi handle before
    // its owner destroys it.
    curl_multi_remove_handle(multi_, easy.get());
    easy_ = nullptr;

    // A redirect or a dropped error answer is its head: its body breaking off, stalling or running
    // out of time only costs the connection.
    if (hop_.discard && stop_reason_ != StopReason::Cancelled) stop_reason_ = StopReason::DiscardDone;
    const bool started_body = hop_.final_head;
    // The error builders leave response_started false, so it is set in one place for the errors
    // below.
    auto with_start = [started_body](HttpError e) {
      e.response_started = started_body;
      return e;
    };
    // The stop reason goes first, because a stop from a callback reaches libcurl's result only as
    // a write error or an abort, which would hide the real cause.
    switch (stop_reason_) {
      case StopReason::Cancelled:
        return with_start(cancelled_error(url_));
      case StopReason::TooLarge:
        return with_start(body_too_large_error(url_, request_.max_body_bytes.value_or(0)));
      case StopReason::Aborted:
        return with_start(aborted_error(url_));
      case StopReason::IdleTimeout:
        // The time-outs read here and below are present: each reason is set only after its
        // optional was found to hold a value.
        return with_start(read_timeout_error(url_, *o.read_timeout, started_body));
      case StopReason::TotalTimeout:
        return with_start(total_timeout_error(url_, *total, started_body));
      case StopReason::DiscardDone:
        result = CURLE_OK;  // enough of a body nobody reads
        break;
      case StopReason::None:
        break;
    }
    if (result != CURLE_OK) {
      TransferFailure failure;
      failure.curl_code = result;
      failure.os_errno = static_cast<int>(os_errno);
      failure.error_buffer = error_buffer_;
      failure.response_started = started_body;
      // A positive connect time counts as an established connection, which classify uses to choose
      // between "operation timed out" and "connection timed out".
      failure.connected = connect_us > 0;
      return with_start(transport_error(url_, failure));
    }
    if (!hop_.redirect) {
      // libcurl was satisfied, but no blank line closed a final head, so there is no status to
      // return.
      if (!hop_.final_head) {
        TransferFailure failure;
        failure.curl_code = CURLE_WEIRD_SERVER_REPLY;
        failure.error_buffer = "the server's answer has no complete header section";
        failure.connected = true;
        return transport_error(url_, failure);
      }
      response_.redirects = redirects;
      return std::move(response_);
    }

    // Follow the redirect by hand: only to http or https, never from https down to http.
    if (location.empty()) {
      // Needed when the body was cut short. The first Location counts if there are several.
      for (const Header& h : hop_.headers) {
        if (h.name == "location") {
          location = resolve_location(url_, h.value);
          break;
        }
      }
    }
    if (location.empty()) return redirect_error(url_, "the redirect has no usable Location");
    std::string from = url_scheme(url_);
    std::string to = url_scheme(location);
    if (to != "http" && to != "https") {
      return redirect_error(url_, "redirect to a scheme other than http or https refused");
    }
    if (from == "https" && to == "http") return redirect_error(url_, "redirect from https to http refused");
    // With a maximum of 10, the counter reads 10 on the eleventh request, so ten redirects are
    // followed and the next is refused. A maximum of 0 refuses the first.
    if (redirects >= o.max_redirects) {
      return redirect_error(url_, fmt::format("too many redirects (more than {})", o.max_redirects));
    }
    url_ = std::move(location);
  }
}

}  // namespace

// Blocks the calling thread until the request ends; the handlers run on that thread, inside this
// call.
HttpResult<Response> run_transfer(CURLM* multi, const TransferSettings& settings, const Request& request,
                                  const StreamHandlers* handlers, std::stop_token stop) {
  Transfer transfer(multi, settings, request, handlers, std::move(stop));
  return transfer.run();
}

}  // namespace launcher::http::detail
