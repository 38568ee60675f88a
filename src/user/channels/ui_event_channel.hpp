#pragma once
// The window's event channel: unbounded, many senders on any thread, one receiver on the main
// thread. Sending never blocks and takes no lock; the events of one sender arrive in the order
// sent. A wake-up hook, installed by the window, is called after every send so that the window's
// loop can be woken instead of polling.
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "user/channels/ui_event.hpp"

namespace launcher {

namespace detail {
struct UiEventQueue;
}

// A sending end. Copies are further senders of the same channel. A default-constructed sender
// belongs to no channel and drops every event.
class UiEventSender {
 public:
  UiEventSender() = default;

  // Queues the event and calls the wake-up hook. False, with the event dropped, when the
  // receiving end is gone.
  bool send(UiEvent event) const;

  // Queues the events in their order as one step, so that a sender of many events pays for one
  // queue entry per step rather than per event, and calls the wake-up hook once for each event (a
  // hook may count them). The receiver takes them one by one, as if sent one by one. `events` is
  // left empty, holding the room of a step the receiver has finished with, so that a sender that
  // fills it again allocates nothing in the long run. False, with the events dropped, when the
  // receiving end is gone.
  bool send_all(std::vector<UiEvent>& events) const;

  // False once the receiving end is gone.
  bool connected() const { return !queue_.expired(); }

 private:
  friend std::pair<UiEventSender, class UiEventReceiver> make_ui_event_channel();
  explicit UiEventSender(std::weak_ptr<detail::UiEventQueue> queue) : queue_(std::move(queue)) {}

  std::weak_ptr<detail::UiEventQueue> queue_;
};

// The receiving end; move-only. Dropping it closes the channel: later sends fail.
class UiEventReceiver {
 public:
  UiEventReceiver(UiEventReceiver&&) noexcept = default;
  UiEventReceiver& operator=(UiEventReceiver&&) noexcept = default;
  UiEventReceiver(const UiEventReceiver&) = delete;
  UiEventReceiver& operator=(const UiEventReceiver&) = delete;
  ~UiEventReceiver() = default;

  // The oldest waiting event, without waiting; nothing when none is queued.
  std::optional<UiEvent> try_receive();

  // Every event waiting now, oldest first.
  std::vector<UiEvent> drain();

  // Installs (or, with an empty function, removes) the hook that senders call after each send.
  // It runs on the sender's thread, so it must be cheap and thread-safe (for a GTK window: g_idle_add,
  // which defers; never a call that may run the handler inside the sender). A sender that is in the
  // middle of a send may still call the previous hook once.
  void set_wake_hook(std::function<void()> hook);

 private:
  friend std::pair<UiEventSender, UiEventReceiver> make_ui_event_channel();
  explicit UiEventReceiver(std::shared_ptr<detail::UiEventQueue> queue) : queue_(std::move(queue)) {}

  std::shared_ptr<detail::UiEventQueue> queue_;
};

// A new channel: its first sender and its receiver.
std::pair<UiEventSender, UiEventReceiver> make_ui_event_channel();

}  // namespace launcher

namespace launcher {

// Sends one event to the window and ignores a window that is already gone.
inline void send_ui_event(const UiEventSender& sender, UiEvent event) { (void)sender.send(std::move(event)); }

}  // namespace launcher
