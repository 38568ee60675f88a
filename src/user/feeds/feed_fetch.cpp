/*
 * Resolves the two feed addresses, then downloads and parses each in turn, blocking the calling
 * thread. A failed fetch becomes an empty result rather than an error, so trouble with the news
 * never keeps the change log from being tried.
 */
#include "user/feeds/feed_fetch.hpp"

#include "user/feeds/feed_addresses.hpp"
#include "user/feeds/json_fetch.hpp"
#include "user/http/http_client.hpp"
#include "user/http/status_reason.hpp"
#include "user/runtime/logging.hpp"

namespace launcher {

std::optional<nlohmann::json> fetch_feed_json(std::string_view address, asio::thread_pool& blocking,
                                              const FeedFetchOptions& options) {
  http::ClientOptions client_options;
  client_options.total_timeout = options.total_timeout;
  auto client = http::make_http_client(client_options, blocking);
  if (!client.ok()) return std::nullopt;

  // No check of the address is made here; a bad one comes back from the fetch as a failed request.
  const http::Request request{std::string(address)};
  JsonFetchOutcome outcome = fetch_json_document_blocking(**client, request, options.max_body_bytes);
  switch (outcome.kind) {
    case JsonFetchOutcome::Kind::RequestFailed:
      return std::nullopt;
    case JsonFetchOutcome::Kind::BadStatus:
      logging::warn(logging::kGui, "Новости: {} — HTTP {}", address, http::status_text(outcome.status));
      return std::nullopt;
    case JsonFetchOutcome::Kind::BodyFailed:
      logging::warn(logging::kGui, "Новости: не удалось разобрать JSON с {}: {}", address, outcome.error);
      return std::nullopt;
    case JsonFetchOutcome::Kind::Document:
      break;
  }
  return std::move(outcome.document);
}

FeedDocuments fetch_feeds(const LauncherBundle& bundle, asio::thread_pool& blocking, const FeedFetchOptions& options) {
  const FeedAddresses addresses = feed_addresses(bundle);
  FeedDocuments out;
  // Addresses are stored before fetching, so a feed that fails still carries its address beside a
  // null document.
  out.news_url = addresses.news;
  out.changelog_url = addresses.changelog;
  if (!addresses.news.empty()) {
    logging::info(logging::kGui, "Новости: запрос {}", addresses.news);
    // An empty optional turns into JSON null here, so the caller cannot tell a failed fetch from a
    // feed without an address by the document alone, only by the address.
    out.news_data = fetch_feed_json(addresses.news, blocking, options).value_or(nullptr);
  }
  if (!addresses.changelog.empty()) {
    logging::info(logging::kGui, "Change log: запрос {}", addresses.changelog);
    out.changelog_data = fetch_feed_json(addresses.changelog, blocking, options).value_or(nullptr);
  }
  return out;
}

}  // namespace launcher
