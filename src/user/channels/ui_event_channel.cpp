#include "user/channels/ui_event_channel.hpp"

#include <atomic>
#include <mutex>

namespace launcher::detail {

// Unbounded multi-producer, single-consumer queue of linked nodes. Producers swap themselves in
// at the head with one atomic exchange and then link the previous head to their node; the
// consumer walks from the tail. The tail node is a placeholder whose event was already taken.
// An event whose producer has swapped but not yet linked becomes visible as soon as it links.
// A node holds one event, or several sent as one step, which the consumer takes one at a time.
struct UiEventQueue {
  struct Node {
    std::atomic<Node*> next{nullptr};
    std::optional<UiEvent> event;
    std::vector<UiEvent> events;
  };

  UiEventQueue() : head(new Node), tail(head.load(std::memory_order_relaxed)) {}
  ~UiEventQueue() {
    // Only reached when no sender holds the queue any more, so every node is linked.
    Node* n = tail;
    while (n != nullptr) {
      Node* next = n->next.load(std::memory_order_acquire);
      delete n;
      n = next;
    }
    for (Node* node : retiring) delete node;
    for (Node* node : spare) delete node;
  }
  UiEventQueue(const UiEventQueue&) = delete;
  UiEventQueue& operator=(const UiEventQueue&) = delete;

  void push(UiEvent event) {
    Node* node = new Node;
    node->event.emplace(std::move(event));
    link(node);
  }

  // A node of a step from the spare ones the consumer gave back, or a new one; the caller's vector
  // gets the room of the node's.
  void push_all(std::vector<UiEvent>& events) {
    Node* node = nullptr;
    {
      std::lock_guard lock(spare_mutex);
      if (!spare.empty()) {
        node = spare.back();
        spare.pop_back();
      }
    }
    if (node == nullptr) node = new Node;
    node->next.store(nullptr, std::memory_order_relaxed);
    node->events.swap(events);
    events.clear();
    link(node);
  }

  // A node whose events were all taken: a step's node is kept for the senders of steps (a few of
  // them, handed back in groups so that the lock is rarely taken), any other is freed.
  void retire(Node* node) {
    if (node->events.capacity() == 0 || node->events.capacity() > kMaxSpareRoom) {
      delete node;
      return;
    }
    retiring.push_back(node);
    if (retiring.size() < kRetireGroup) return;
    std::lock_guard lock(spare_mutex);
    while (!retiring.empty() && spare.size() < kMaxSpare) {
      spare.push_back(retiring.back());
      retiring.pop_back();
    }
    for (Node* extra : retiring) delete extra;
    retiring.clear();
  }

  void link(Node* node) {
    Node* prev = head.exchange(node, std::memory_order_acq_rel);
    prev->next.store(node, std::memory_order_release);
  }

  std::optional<UiEvent> pop() {
    for (;;) {
      Node* next = tail->next.load(std::memory_order_acquire);
      if (next == nullptr) return std::nullopt;
      std::optional<UiEvent> event;
      if (next->event) {
        event = std::move(next->event);
        next->event.reset();
      } else if (taken < next->events.size()) {
        event.emplace(std::move(next->events[taken]));
        if (++taken < next->events.size()) return event;  // the node stays until its last event is taken
        next->events.clear();
        taken = 0;
      }
      // The node's events are all taken: it becomes the placeholder.
      retire(tail);
      tail = next;
      if (event) return event;
      // A step of no events: look at the next node.
    }
  }

  void wake() const {
    if (auto hook = wake_hook.load(std::memory_order_acquire)) (*hook)();
  }

  std::atomic<Node*> head;  // newest node; producers only
  Node* tail;               // placeholder before the oldest event; the consumer only
  size_t taken = 0;         // events already taken from the node after the tail; the consumer only

  // Nodes of steps kept for reuse: the senders take them, the consumer gives them back in groups.
  static constexpr size_t kRetireGroup = 32;
  static constexpr size_t kMaxSpare = 256;
  static constexpr size_t kMaxSpareRoom = 64;  // events; a larger step's room is given back to the system
  std::vector<Node*> retiring;  // the consumer only
  std::mutex spare_mutex;
  std::vector<Node*> spare;
  std::atomic<std::shared_ptr<const std::function<void()>>> wake_hook;
};

}  // namespace launcher::detail

namespace launcher {

bool UiEventSender::send(UiEvent event) const {
  auto queue = queue_.lock();
  if (!queue) return false;
  queue->push(std::move(event));
  queue->wake();
  return true;
}

bool UiEventSender::send_all(std::vector<UiEvent>& events) const {
  auto queue = queue_.lock();
  if (!queue) {
    events.clear();
    return false;
  }
  const size_t count = events.size();
  if (count == 0) return true;
  queue->push_all(events);
  for (size_t i = 0; i < count; ++i) queue->wake();
  return true;
}

std::optional<UiEvent> UiEventReceiver::try_receive() {
  if (!queue_) return std::nullopt;
  return queue_->pop();
}

std::vector<UiEvent> UiEventReceiver::drain() {
  std::vector<UiEvent> out;
  while (auto event = try_receive()) out.push_back(std::move(*event));
  return out;
}

void UiEventReceiver::set_wake_hook(std::function<void()> hook) {
  if (!queue_) return;
  std::shared_ptr<const std::function<void()>> stored;
  if (hook) stored = std::make_shared<const std::function<void()>>(std::move(hook));
  queue_->wake_hook.store(std::move(stored), std::memory_order_release);
}

std::pair<UiEventSender, UiEventReceiver> make_ui_event_channel() {
  auto queue = std::make_shared<detail::UiEventQueue>();
  return {UiEventSender(queue), UiEventReceiver(queue)};
}

}  // namespace launcher
