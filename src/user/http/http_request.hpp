#pragma once
// What a request asks for and what the server answered.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace launcher::http {

struct Header {
  std::string name{};  // in responses: lower case
  std::string value{};
  bool operator==(const Header&) const = default;
};

enum class Method { Get, Head };

// Bytes of the body received so far (the final response's), and its announced length.
struct TransferProgress {
  uint64_t received = 0;
  std::optional<uint64_t> expected{};
};

// Not an aggregate on purpose: g++ 12 destroys an aggregate made inside a co_await expression twice,
// so `co_await client->fetch(Request{...})` must not be writable. Build it, then co_await.
struct Request {
  Request() = default;
  explicit Request(std::string u) : url(std::move(u)) {}

  std::string url{};
  Method method = Method::Get;
  // The value of a "Range" header, such as "bytes=400-"; none when absent.
  std::optional<std::string> range{};
  // Further request headers; a name or value holding CR, LF or NUL refuses the request.
  std::vector<Header> headers{};
  // Refuse a body larger than this many bytes: an announced length above it ends the transfer at
  // the headers, bytes past it end the transfer as they arrive (ErrorKind::TooLarge).
  std::optional<uint64_t> max_body_bytes{};
  // Whole-body calls: also return the body of an answer outside 200..299 (otherwise it is dropped,
  // and the answer ends with its head).
  bool read_error_body = false;
  // Replaces the client's total time-out for this request (redirects included).
  std::optional<std::chrono::milliseconds> timeout{};
  // Cancellation: checked every 100 ms and at every piece of the body; a set flag (or `cancelled`
  // returning true) ends the transfer with ErrorKind::Cancelled. Must outlive the request.
  const std::atomic<bool>* cancel = nullptr;
  std::function<bool()> cancelled{};
  // Called from the transfer's thread as bytes of the final response's body arrive.
  std::function<void(const TransferProgress&)> on_progress{};
};

// The status and headers of the final response (after redirects).
struct ResponseHead {
  long status = 0;
  std::string url{};              // the final URL, after redirects
  std::vector<Header> headers{};  // of the final response, in order, names in lower case
  std::optional<uint64_t> content_length{};
  std::string http_version{};    // of the final response: "1.1", "2", ...
  unsigned redirects = 0;        // redirects followed
  unsigned new_connections = 0;  // connections opened for this request (0 when a kept-alive one served it)

  bool success() const { return status >= 200 && status <= 299; }
  // "404 Not Found"; "599 <unknown status code>".
  std::string status_text() const;
  // The first value of a header (name compared ignoring ASCII case), or none.
  std::optional<std::string> header(std::string_view name) const;
  std::string content_type() const { return header("content-type").value_or(""); }
  std::string content_range() const { return header("content-range").value_or(""); }
};

struct Response : ResponseHead {
  std::string body{};  // the bytes of the body (empty for HEAD and for a dropped error body)
};

// Receivers of a streamed response. Both run on the transfer's thread (the blocking pool).
struct StreamHandlers {
  StreamHandlers() = default;  // not an aggregate, for the reason given at Request
  StreamHandlers(std::function<bool(const ResponseHead&)> headers, std::function<bool(std::string_view)> data)
      : on_headers(std::move(headers)), on_data(std::move(data)) {}

  // Called once with the final response's head; false stops the transfer (ErrorKind::Aborted).
  std::function<bool(const ResponseHead&)> on_headers{};
  // Called with every piece of the body in order; false stops the transfer (ErrorKind::Aborted).
  std::function<bool(std::string_view piece)> on_data{};
  // Called at most once, when the transfer first waits for the network (the request is on its way,
  // or its connection is being made): the receiver's own work that can overlap the server's answer.
  // Must not throw.
  std::function<void()> on_waiting{};
};

}  // namespace launcher::http
