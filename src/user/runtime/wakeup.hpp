#pragma once
// Waking a waiting coroutine from any thread, for work that ends on a thread of its own (a blocking
// pool's) and has a coroutine to tell.
//
//   Wakeup channel(co_await asio::this_coro::executor, 1);
//   auto woken = std::make_shared<Wake>();
//   const Attached attached(*woken, channel);
//   ...hand `woken` to the work, which calls woken->send() when it is over...
//   co_await channel.async_receive(...);
#include <mutex>

#include <asio/error_code.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace launcher {

// Wakes one coroutine (the flag carries nothing).
using Wakeup = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// The way to a waiting coroutine's channel. The channel lives in the coroutine's frame and belongs to
// its executor's context, so the work never owns it: it sends only while the coroutine still waits,
// and the coroutine lets go of it (`Attached`) before it ends.
struct Wake {
  std::mutex mutex;
  Wakeup* channel = nullptr;

  void send() {
    std::lock_guard lock(mutex);
    if (channel) (void)channel->try_send(asio::error_code{}, true);
  }
};

// Attaches a channel to a Wake for the life of this guard.
class Attached {
 public:
  Attached(Wake& wake, Wakeup& channel) : wake_(wake) {
    std::lock_guard lock(wake_.mutex);
    wake_.channel = &channel;
  }
  ~Attached() {
    std::lock_guard lock(wake_.mutex);
    wake_.channel = nullptr;
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  Wake& wake_;
};

}  // namespace launcher
