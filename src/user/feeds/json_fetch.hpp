#pragma once
// A GET of a JSON document with a cap on its body, told apart by where it failed: before the answer's
// status arrived, at a status outside 200..299 (whose body is then not read), while reading or
// parsing the body, or not at all. The feeds and the game-server panel each report these cases in
// their own way.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "user/http/http_client.hpp"
#include "user/http/http_request.hpp"

namespace launcher {

struct JsonFetchOutcome {
  enum class Kind {
    RequestFailed,  // no answer: connection, time-out before the status, invalid address
    BadStatus,      // an answer outside 200..299; its body was not read
    BodyFailed,     // a 2xx answer whose body could not be read (cut, time-out, too large) or parsed
    Document,       // a 2xx answer whose body is JSON
  };
  Kind kind = Kind::RequestFailed;
  long status = 0;          // BadStatus
  std::string error;        // RequestFailed, BodyFailed: the error's text
  nlohmann::json document;  // Document
};

// GET `request` (its own body limit is not used: `max_body_bytes` caps the 2xx body, an announced
// length above it included). Blocking: runs the transfer on the calling thread.
JsonFetchOutcome fetch_json_document_blocking(http::HttpClient& client, const http::Request& request,
                                              uint64_t max_body_bytes);

// The same, awaited: the transfer runs on the client's blocking pool.
asio::awaitable<JsonFetchOutcome> fetch_json_document(std::shared_ptr<http::HttpClient> client, http::Request request,
                                                      uint64_t max_body_bytes);

}  // namespace launcher
