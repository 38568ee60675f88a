#include "user/feeds/page_feed_fetch.hpp"

#include <asio/post.hpp>
#include <atomic>
#include <string>
#include <utility>

#include "user/runtime/logging.hpp"

namespace launcher {

struct PageFeedFetch::Shared {
  struct Feed {
    const char* name;
    std::string address;
    std::atomic<bool> in_flight{false};
  };
  Feed feeds[2];
  asio::thread_pool& pool;
  UiEventSender events;
  FeedFetchOptions options;

  Shared(FeedAddresses addresses, asio::thread_pool& p, UiEventSender e, FeedFetchOptions o)
      : feeds{{"news", std::move(addresses.news)}, {"changelog", std::move(addresses.changelog)}},
        pool(p),
        events(std::move(e)),
        options(o) {}
};

PageFeedFetch::PageFeedFetch(FeedAddresses addresses, asio::thread_pool& pool, UiEventSender events,
                             FeedFetchOptions options)
    : shared_(std::make_shared<Shared>(std::move(addresses), pool, std::move(events), options)) {}

bool PageFeedFetch::request(std::string_view feed) {
  for (auto& f : shared_->feeds) {
    if (feed != f.name) continue;
    if (f.address.empty() || f.in_flight.exchange(true)) return false;
    if (&f == &shared_->feeds[0]) {
      logging::info(logging::kGui, "Новости: запрос {}", f.address);
    } else {
      logging::info(logging::kGui, "Change log: запрос {}", f.address);
    }
    asio::post(shared_->pool, [shared = shared_, feed = &f] {
      std::optional<nlohmann::json> document;
      try {
        document = fetch_feed_json(feed->address, shared->pool, shared->options);
      } catch (...) {
        // A failure of any kind answers as a failed fetch; the page shows its error block.
      }
      // Cleared before the answer goes out: a request that the page makes after it has seen this
      // answer always starts a new fetch.
      feed->in_flight = false;
      (void)shared->events.send(UiEvent::FeedDocument{feed->name, std::move(document)});
    });
    return true;
  }
  return false;
}

}  // namespace launcher
