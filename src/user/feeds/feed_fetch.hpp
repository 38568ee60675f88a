#pragma once
// The news and change-log documents, fetched once at start on the main thread before the window
// exists, one after the other. Each fetch is bounded by its total time-out, so two hanging feed
// servers hold the window back by about twice that.
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "user/config/launcher_bundle.hpp"

namespace launcher {

struct FeedFetchOptions {
  std::chrono::milliseconds total_timeout{8000};  // connection, request and the whole body
  uint64_t max_body_bytes = 4ULL << 20;           // a larger body is refused like a broken one
};

// GET the address with a client of its own (built for this call, dropped after it) and parse the
// body as JSON. Nothing when the client cannot be built, the address is invalid, or no answer came
// (all silently); when the status is outside 200..299 (warning "Новости: {address} — HTTP {status}");
// when the body cannot be read, is too large or is not JSON (warning "Новости: не удалось разобрать
// JSON с {address}: {error}"). Both warnings name the news for either feed. Blocking; `blocking` is
// only what the client is built with.
std::optional<nlohmann::json> fetch_feed_json(std::string_view address, asio::thread_pool& blocking,
                                              const FeedFetchOptions& options = {});

// The two feeds as the boot record carries them: addresses ("" when none) and documents (null when
// none, or when the fetch gave nothing).
struct FeedDocuments {
  std::string news_url;
  nlohmann::json news_data;  // null when none
  std::string changelog_url;
  nlohmann::json changelog_data;
};

// The news, then the change log: each with an address logs "Новости: запрос {}" / "Change log:
// запрос {}" and is fetched; a feed without an address is neither logged nor fetched.
FeedDocuments fetch_feeds(const LauncherBundle& bundle, asio::thread_pool& blocking,
                          const FeedFetchOptions& options = {});

}  // namespace launcher
