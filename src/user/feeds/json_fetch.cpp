/*
 * Fetches a JSON document by streaming it into a buffer with a size cap, then sorts the result
 * into one of the outcome kinds. The blocking and the awaited call share both halves: receive_into
 * builds the handlers that fill a Received, and decide reads it once the transfer has returned. It
 * weighs those notes together with the transfer's own result.
 */
#include "user/feeds/json_fetch.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "shared/json_value.hpp"
#include "user/http/http_error.hpp"

namespace launcher {
namespace {

// What the handlers saw of one transfer.
struct Received {
  std::optional<http::ResponseHead> head;
  std::string body;
  bool too_large = false;
};

// Both handlers share ownership of the Received, so it stays valid as long as either of them
// exists, even if the caller is gone.
http::StreamHandlers receive_into(const std::shared_ptr<Received>& received, uint64_t limit) {
  return http::StreamHandlers(
      [received, limit](const http::ResponseHead& head) {
        // Stored before any refusal, since decide needs the status also when the transfer is
        // stopped here.
        received->head = head;
        if (!head.success()) return false;  // the body of a failed answer is never read
        if (head.content_length && *head.content_length > limit) {
          received->too_large = true;
          return false;
        }
        return true;
      },
      [received, limit](std::string_view piece) {
        // Checked before appending, so the buffer stays within the limit: with a limit of 10 and 8
        // bytes held, a piece of 2 fits and one of 3 is refused.
        if (received->body.size() + piece.size() > limit) {
          received->too_large = true;
          return false;
        }
        received->body.append(piece);
        return true;
      });
}

JsonFetchOutcome decide(const http::HttpResult<http::ResponseHead>& result, Received& received, const std::string& url,
                        uint64_t limit) {
  JsonFetchOutcome out;
  // Tested before the result, so a refused status is reported as BadStatus whether the transfer
  // itself ended well or not.
  if (received.head && !received.head->success()) {
    out.kind = JsonFetchOutcome::Kind::BadStatus;
    out.status = received.head->status;
    return out;
  }
  if (!result.ok()) {
    const http::HttpError& error = result.error();
    if (received.too_large) {
      out.kind = JsonFetchOutcome::Kind::BodyFailed;
      out.error = http::body_too_large_error(url, limit).text();
    } else {
      out.kind = error.response_started || received.head ? JsonFetchOutcome::Kind::BodyFailed
                                                         : JsonFetchOutcome::Kind::RequestFailed;
      out.error = error.text();
    }
    return out;
  }
  auto parsed = parse_json_value(received.body);
  if (!parsed.ok()) {
    out.kind = JsonFetchOutcome::Kind::BodyFailed;
    out.error = parsed.error();
    return out;
  }
  out.kind = JsonFetchOutcome::Kind::Document;
  out.document = std::move(*parsed);
  return out;
}

}  // namespace

JsonFetchOutcome fetch_json_document_blocking(http::HttpClient& client, const http::Request& request,
                                              uint64_t max_body_bytes) {
  auto received = std::make_shared<Received>();
  http::Request plain = request;
  plain.max_body_bytes.reset();
  auto result = client.stream_blocking(plain, receive_into(received, max_body_bytes));
  return decide(result, *received, request.url, max_body_bytes);
}

asio::awaitable<JsonFetchOutcome> fetch_json_document(std::shared_ptr<http::HttpClient> client, http::Request request,
                                                      uint64_t max_body_bytes) {
  auto received = std::make_shared<Received>();
  request.max_body_bytes.reset();
  // Copied before the request is moved away; decide needs it for the too-large text.
  const std::string url = request.url;
  http::StreamHandlers handlers = receive_into(received, max_body_bytes);
  auto result = co_await client->stream(std::move(request), std::move(handlers));
  co_return decide(result, *received, url, max_body_bytes);
}

}  // namespace launcher
