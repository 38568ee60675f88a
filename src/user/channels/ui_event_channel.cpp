#include "user/channels/ui_event_channel.hpp"

#include <atomic>
#include <mutex>

namespace launcher::detail {

// Unbounded multi-producer, single-consumer queue of linked nodes. Producers swap themselves in
// at the head with one atomic exchange and then link the previous head to their node; the
// consumer walks from the tail. The tail node is a placeholder whose event was already taken.
// An event whose producer has swapped but not yet linked becomes visible as soon as it links.
// A node holds one event, or several sent as one step, which the consumer takes one at a time. A
// step's node holds only the room of its events, not room for one event besides: a sender faster
// than the window leaves a step queued per file it looks at.
struct UiEventQueue {
  struct Node {
    std::atomic<Node*> next{nullptr};
    bool single = false;
  };
  struct SingleNode : Node {
    explicit SingleNode(UiEvent e) : event(std::move(e)) { single = true; }
    std::optional<UiEvent> event;
  };
  struct StepNode : Node {
    std::vector<UiEvent> events;
  };

  static void destroy(Node* node) {
    if (node->single) {
      delete static_cast<SingleNode*>(node);
    } else {
      delete static_cast<StepNode*>(node);
    }
  }

  UiEventQueue() : head(new StepNode), tail(head.load(std::memory_order_relaxed)) {}
  ~UiEventQueue() {
    // Only reached when no sender holds the queue any more, so every node is linked.
    Node* n = tail;
    while (n != nullptr) {
      Node* next = n->next.load(std::memory_order_acquire);
      destroy(n);
      n = next;
    }
    for (StepNode* node : retiring) delete node;
    for (StepNode* node : spare) delete node;
  }
  UiEventQueue(const UiEventQueue&) = delete;
  UiEventQueue& operator=(const UiEventQueue&) = delete;

  void push(UiEvent event) { link(new SingleNode(std::move(event))); }

  // A node of a step from the spare ones the consumer gave back, or a new one; the caller's vector
  // gets the room of the node's.
  void push_all(std::vector<UiEvent>& events) {
    StepNode* node = nullptr;
    {
      std::lock_guard lock(spare_mutex);
      if (!spare.empty()) {
        node = spare.back();
        spare.pop_back();
      }
    }
    if (node == nullptr) node = new StepNode;
    node->next.store(nullptr, std::memory_order_relaxed);
    node->events.swap(events);
    events.clear();
    link(node);
  }

  // A node whose events were all taken: a step's node is kept for the senders of steps (a few of
  // them, handed back in groups so that the lock is rarely taken), any other is freed.
  void retire(Node* node) {
    if (node->single) {
      destroy(node);
      return;
    }
    auto* step = static_cast<StepNode*>(node);
    if (step->events.capacity() == 0 || step->events.capacity() > kMaxSpareRoom) {
      delete step;
      return;
    }
    retiring.push_back(step);
    if (retiring.size() < kRetireGroup) return;
    std::lock_guard lock(spare_mutex);
    while (!retiring.empty() && spare.size() < kMaxSpare) {
      spare.push_back(retiring.back());
      retiring.pop_back();
    }
    for (StepNode* extra : retiring) delete extra;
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
      if (next->single) {
        auto* one = static_cast<SingleNode*>(next);
        event = std::move(one->event);
        one->event.reset();
      } else if (auto* step = static_cast<StepNode*>(next); taken < step->events.size()) {
        event.emplace(std::move(step->events[taken]));
        if (++taken < step->events.size()) return event;  // the node stays until its last event is taken
        step->events.clear();
        taken = 0;
      }
      // The node's events are all taken: it becomes the placeholder.
      retire(tail);
      tail = next;
      if (event) return event;
      // A step of no events: look at the next node.
    }
  }

  // Calls the hook `times` times, loaded once.
  void wake(size_t times = 1) const {
    if (auto hook = wake_hook.load(std::memory_order_acquire)) {
      for (size_t i = 0; i < times; ++i) (*hook)();
    }
  }

  std::atomic<Node*> head;  // newest node; producers only
  Node* tail;               // placeholder before the oldest event; the consumer only
  size_t taken = 0;         // events already taken from the node after the tail; the consumer only

  // Nodes of steps kept for reuse: the senders take them, the consumer gives them back in groups.
  static constexpr size_t kRetireGroup = 32;
  static constexpr size_t kMaxSpare = 256;
  static constexpr size_t kMaxSpareRoom = 64;  // events; a larger step's room is given back to the system
  std::vector<StepNode*> retiring;  // the consumer only
  std::mutex spare_mutex;
  std::vector<StepNode*> spare;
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
  queue->wake(count);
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
