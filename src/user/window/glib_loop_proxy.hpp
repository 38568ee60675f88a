#pragma once
// The loop proxy of the GTK window: each event is queued as an idle source on the main context
// (g_idle_add_full, safe from any thread), so the handler always runs later from the main loop and
// never nested inside the sender, also when the sender is a handler on the main thread itself.
#include <atomic>
#include <functional>
#include <memory>

#include "user/window/loop_proxy.hpp"

namespace launcher {

class GlibLoopProxy : public LoopProxy {
 public:
  // `handler` runs on the main thread for each event, until close().
  explicit GlibLoopProxy(std::function<void(LoopEvent)> handler);
  ~GlibLoopProxy() override;
  GlibLoopProxy(const GlibLoopProxy&) = delete;
  GlibLoopProxy& operator=(const GlibLoopProxy&) = delete;

  void send(LoopEvent event) override;

  // Events sent or still queued from now on are dropped.
  void close();

  struct Target {
    std::function<void(LoopEvent)> handler;
    std::atomic<bool> open{true};
  };

 private:
  std::shared_ptr<Target> target_;
};

}  // namespace launcher
