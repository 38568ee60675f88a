#pragma once
// The page's own requests for the news and the change log. Under the page's fixed https address the
// browser refuses every plain-http fetch, so the page asks the program instead: it names a feed, and
// the program fetches that feed's configured address with the same client, time-out and body cap as
// at start, on the blocking pool, and answers with UiEvent::FeedDocument through the window channel.
// The page never names an address: whatever it posts, only the two configured feeds are fetched.
#include <asio/thread_pool.hpp>
#include <memory>
#include <string_view>

#include "user/channels/ui_event_channel.hpp"
#include "user/feeds/feed_addresses.hpp"
#include "user/feeds/feed_fetch.hpp"

namespace launcher {

class PageFeedFetch {
 public:
  // `pool` runs the fetches and must outlive every fetch started here.
  PageFeedFetch(FeedAddresses addresses, asio::thread_pool& pool, UiEventSender events,
                FeedFetchOptions options = {});

  // Starts a fetch of "news" or "changelog" (logging "Новости: запрос {}" / "Change log: запрос {}").
  // Any other name, a feed without an address, or a feed whose fetch is still under way starts
  // nothing: the fetch under way answers for both requests, so a page that asks in a loop keeps at
  // most one request per feed in flight. True when a fetch was started. Any thread.
  bool request(std::string_view feed);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace launcher
