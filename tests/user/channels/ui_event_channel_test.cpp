/*
 * Exercises the queue that carries UI events from copies of a sender, often on other threads, to
 * one receiver. Compile-time checks pin the order of the event variant. The tests then cover
 * events queued before anyone reads, concurrent producers with a wake-up hook, sends after the
 * receiver is destroyed, and a receiver that goes away while sends are under way. Events enter
 * singly or as a vector in one step and leave through try_receive or drain. The bool returned by a
 * send tells whether the receiver still exists; send_ui_event is called where that answer is not
 * needed.
 */
#include "user/channels/ui_event_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/printers.hpp"

namespace launcher {
namespace {

// The variant index is part of the record: the window and the senders agree on it.
static_assert(std::is_same_v<std::variant_alternative_t<0, UiEvent::Variant>, UiEvent::Status>);
static_assert(std::is_same_v<std::variant_alternative_t<1, UiEvent::Variant>, UiEvent::Progress>);
static_assert(std::is_same_v<std::variant_alternative_t<2, UiEvent::Variant>, UiEvent::Log>);
static_assert(std::is_same_v<std::variant_alternative_t<3, UiEvent::Variant>, UiEvent::FileStarted>);
static_assert(std::is_same_v<std::variant_alternative_t<4, UiEvent::Variant>, UiEvent::Labels>);
static_assert(std::is_same_v<std::variant_alternative_t<5, UiEvent::Variant>, UiEvent::FileProgress>);
static_assert(std::is_same_v<std::variant_alternative_t<6, UiEvent::Variant>, UiEvent::FileDone>);
static_assert(std::is_same_v<std::variant_alternative_t<7, UiEvent::Variant>, UiEvent::FilesCount>);
static_assert(std::is_same_v<std::variant_alternative_t<8, UiEvent::Variant>, UiEvent::Error>);
static_assert(std::is_same_v<std::variant_alternative_t<9, UiEvent::Variant>, UiEvent::Done>);
static_assert(std::is_same_v<std::variant_alternative_t<10, UiEvent::Variant>, UiEvent::Cancelled>);
static_assert(std::is_same_v<std::variant_alternative_t<11, UiEvent::Variant>, UiEvent::UpdateRunning>);
static_assert(std::is_same_v<std::variant_alternative_t<12, UiEvent::Variant>, UiEvent::SelfUpdateOffer>);
static_assert(std::is_same_v<std::variant_alternative_t<13, UiEvent::Variant>, UiEvent::SourceReady>);
static_assert(std::is_same_v<std::variant_alternative_t<14, UiEvent::Variant>, UiEvent::HeroServers>);
static_assert(std::is_same_v<std::variant_alternative_t<15, UiEvent::Variant>, UiEvent::HeroServersError>);
static_assert(std::is_same_v<std::variant_alternative_t<16, UiEvent::Variant>, UiEvent::ShowModal>);
static_assert(std::is_same_v<std::variant_alternative_t<17, UiEvent::Variant>, UiEvent::MirrorError>);
static_assert(std::is_same_v<std::variant_alternative_t<18, UiEvent::Variant>, UiEvent::MirrorState>);
static_assert(std::is_same_v<std::variant_alternative_t<19, UiEvent::Variant>, UiEvent::FeedDocument>);
// Indices 0 to 19 are pinned above, so a twentieth index fails here until it gets its own line.
static_assert(std::variant_size_v<UiEvent::Variant> == 20);
// A bare string must not turn into an event by itself: Status, Log and Error each hold just a
// text, so the caller has to name the kind.
static_assert(!std::is_convertible_v<std::string, UiEvent>);

TEST(UiEventChannel, EventsSentBeforeTheWindowWaitInOrderWithTheirFields) {
  auto [sender, receiver] = make_ui_event_channel();
  // With nothing queued, try_receive returns an empty optional at once instead of blocking.
  EXPECT_FALSE(receiver.try_receive().has_value());

  UpdaterVersionInfo offer{"1.0.30", "", "ab", "Fixes", "https://src"};
  ASSERT_TRUE(sender.send(UiEvent::Status{"checking"}));
  ASSERT_TRUE(sender.send(UiEvent::SelfUpdateOffer{offer}));
  // 1 << 100 does not fit in 64 bits, so this latency comes back equal only if the channel keeps
  // the full width of UiMillis.
  ASSERT_TRUE(sender.send(UiEvent::SourceReady{UiMillis{1} << 100, "VPS 1"}));
  ASSERT_TRUE(sender.send(UiEvent::HeroServers{nlohmann::json::parse(R"({"servers": [1]})")}));
  ASSERT_TRUE(sender.send(UiEvent::ShowModal{"T", "M", std::nullopt}));
  ASSERT_TRUE(sender.send(UiEvent::MirrorError{"e", {{"VPS 1", "https://a"}, {"VPS 2", "https://b"}}}));
  ASSERT_TRUE(sender.send(UiEvent::Done{}));

  // One drain takes the whole backlog in the order sent; the second drain at the end finds
  // nothing, which shows that the events were moved out and not just copied.
  auto events = receiver.drain();
  // A fatal assertion, since the lines below index up to events[6].
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(std::get<UiEvent::Status>(events[0].value).text, "checking");
  EXPECT_EQ(std::get<UiEvent::SelfUpdateOffer>(events[1].value).offer, offer);
  EXPECT_EQ(std::get<UiEvent::SourceReady>(events[2].value).latency, UiMillis{1} << 100);
  EXPECT_EQ(std::get<UiEvent::HeroServers>(events[3].value).value["servers"][0], 1);
  EXPECT_FALSE(std::get<UiEvent::ShowModal>(events[4].value).hint.has_value());
  ASSERT_EQ(std::get<UiEvent::MirrorError>(events[5].value).mirrors.size(), 2u);
  EXPECT_EQ(std::get<UiEvent::MirrorError>(events[5].value).mirrors[1].url, "https://b");
  EXPECT_TRUE(events[6].is<UiEvent::Done>());
  // Ties the runtime index to the compile-time table above, where Done is alternative 9.
  EXPECT_EQ(events[6].index(), 9u);
  EXPECT_TRUE(receiver.drain().empty());
}

// Several producer threads, with the consumer draining while they send as a window would; the
// wake-up hook tells it when to look. Half of the producers send their events in steps of several
// (and now and then a step of none), which the consumer meets half taken as well.
TEST(UiEventChannel, ManyProducersKeepTheirOwnOrderAndWakeTheReceiver) {
  constexpr uint32_t PRODUCERS = 6;
  constexpr uint32_t PER_PRODUCER = 4000;
  auto [first, receiver] = make_ui_event_channel();

  // The hook holds references to these locals, so the producer threads must be joined before the
  // test returns.
  std::mutex m;
  std::condition_variable cv;
  std::atomic<uint64_t> wakes{0};
  // The count rises before the lock is taken, so it records each call even when the consumer is
  // not waiting at that moment.
  receiver.set_wake_hook([&] {
    wakes.fetch_add(1);
    std::lock_guard lock(m);
    cv.notify_one();
  });

  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < PRODUCERS; ++p) {
    producers.emplace_back([sender = first, p] {
      // The producer number and the sequence number travel inside the event. For p = 2, i = 4
      // becomes FilesCount{4, 2} and i = 5 becomes the log text "2:5", so the consumer can check
      // the order for either kind.
      auto event = [p](uint32_t i) -> UiEvent {
        if (i % 2 == 0) return UiEvent::FilesCount{i, p};
        return UiEvent::Log{std::to_string(p) + ":" + std::to_string(i)};
      };
      std::vector<UiEvent> step;
      // The index advances inside the body: by one for even producers, by a whole step for odd
      // ones. A step has 1 + i % 7 events, so starting from 0 the sizes run 1, 2, 4 and then
      // repeat from i = 7.
      for (uint32_t i = 0; i < PER_PRODUCER;) {
        if (p % 2 == 0) {
          send_ui_event(sender, event(i++));
          continue;
        }
        // One vector for every step: the channel hands back the room of steps already taken.
        for (uint32_t n = 1 + i % 7; n > 0 && i < PER_PRODUCER; --n) step.push_back(event(i++));
        EXPECT_TRUE(sender.send_all(step));
        // A successful send_all leaves the vector empty, which is what lets the next step reuse it
        // without sending old events twice.
        EXPECT_TRUE(step.empty());
        // The vector is empty here, so this sends a step of none. It must still report success and
        // must not call the hook, or the wake count at the end would be too high.
        if (i % 50 == 0) {
          EXPECT_TRUE(sender.send_all(step));
        }
      }
    });
  }

  // next[p] is the sequence number expected from producer p. Order is checked per producer only,
  // because events of different threads may interleave freely.
  std::vector<uint32_t> next(PRODUCERS, 0);
  uint64_t received = 0;
  bool in_order = true;
  // A lost event makes the loop end at the deadline and the count check fail, instead of hanging
  // the test run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (received < uint64_t{PRODUCERS} * PER_PRODUCER && std::chrono::steady_clock::now() < deadline) {
    while (auto event = receiver.try_receive()) {
      uint32_t p = 0, i = 0;
      if (auto* count = event->get_if<UiEvent::FilesCount>()) {
        p = count->total;
        i = count->done;
      } else if (auto* log = event->get_if<UiEvent::Log>()) {
        auto colon = log->text.find(':');
        p = static_cast<uint32_t>(std::stoul(log->text.substr(0, colon)));
        i = static_cast<uint32_t>(std::stoul(log->text.substr(colon + 1)));
      } else {
        in_order = false;
        continue;
      }
      if (p >= PRODUCERS || i != next[p]) in_order = false;
      // The expected number follows what actually arrived, so one gap does not make the later
      // events look wrong too; the bound keeps a bad p from indexing past the vector.
      if (p < PRODUCERS) next[p] = i + 1;
      ++received;
    }
    std::unique_lock lock(m);
    // The wait has no predicate, so a notification that comes between the last empty try_receive
    // and this line goes unseen. The 50 ms limit makes the loop look again anyway, and a spurious
    // wake-up costs only one more look.
    cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  // After the join no more events can arrive, so the loop that follows counts whatever the
  // deadline left in the queue.
  for (auto& t : producers) t.join();
  while (receiver.try_receive()) ++received;

  EXPECT_TRUE(in_order);
  EXPECT_EQ(received, uint64_t{PRODUCERS} * PER_PRODUCER);
  // The hook runs per event and not per step: a step of four adds four. The total is 6 * 4000 =
  // 24000.
  EXPECT_EQ(wakes.load(), uint64_t{PRODUCERS} * PER_PRODUCER);  // one call per event sent
}

TEST(UiEventChannel, SendAfterTheReceiverIsGoneIsDropped) {
  auto channel = make_ui_event_channel();
  UiEventSender sender = channel.first;
  std::atomic<int> wakes{0};
  {
    // Moving the receiver into this scope makes the closing brace destroy it while three events
    // are still unread.
    UiEventReceiver receiver = std::move(channel.second);
    receiver.set_wake_hook([&] { wakes.fetch_add(1); });
    ASSERT_TRUE(sender.send(UiEvent::Status{"queued, never read"}));
    std::vector<UiEvent> step;
    step.push_back(UiEvent::Log{"queued too"});
    step.push_back(UiEvent::Done{});
    ASSERT_TRUE(sender.send_all(step));
    EXPECT_TRUE(sender.connected());
  }
  EXPECT_FALSE(sender.connected());
  EXPECT_FALSE(sender.send(UiEvent::Log{"late"}));
  std::vector<UiEvent> late;
  late.push_back(UiEvent::Log{"late"});
  EXPECT_FALSE(sender.send_all(late));
  send_ui_event(sender, UiEvent::Cancelled{});  // returns normally
  // One single send plus a step of two gives 3; the sends refused after the receiver went away
  // added nothing.
  EXPECT_EQ(wakes.load(), 3);

  // A default-constructed sender belongs to no channel and behaves like one whose receiver is
  // gone: send returns false and send_ui_event just returns.
  UiEventSender unbound;
  EXPECT_FALSE(unbound.send(UiEvent::Done{}));
  send_ui_event(unbound, UiEvent::Done{});
}

// The receiver is destroyed at an arbitrary point of the producers' sends. There is little to
// assert beyond every thread finishing; twenty rounds vary where the destruction lands.
TEST(UiEventChannel, ReceiverDroppedWhileProducersSend) {
  for (int round = 0; round < 20; ++round) {
    auto [sender, receiver] = make_ui_event_channel();
    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
      // Each thread owns a copy of the sender, while stop is shared by reference and outlives the
      // threads because they are joined within the round.
      producers.emplace_back([sender = sender, &stop, p] {
        while (!stop.load()) {
          if (p == 0) {
            std::vector<UiEvent> step;
            step.push_back(UiEvent::Log{"x"});
            step.push_back(UiEvent::Log{"y"});
            sender.send_all(step);
          } else {
            send_ui_event(sender, UiEvent::Log{"x"});
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    { auto gone = std::move(receiver); }
    // The producers go on for another millisecond, so they also send into a channel that has
    // already lost its receiver.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    for (auto& t : producers) t.join();
    EXPECT_FALSE(sender.connected());
  }
}

}  // namespace
}  // namespace launcher
