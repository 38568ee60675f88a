/*
 * Carries events from any thread to a handler on the GLib main loop, each in its own
 * heap-allocated idle source.
 */
#include "user/window/glib_loop_proxy.hpp"

#include <glib.h>

#include "user/runtime/crash_handler.hpp"

namespace launcher {
namespace {

// Sharing the target keeps the handler alive for sources that outlast the proxy.
struct Queued {
  std::shared_ptr<GlibLoopProxy::Target> target;
  LoopEvent event;
};

gboolean deliver(gpointer data) {
  auto* queued = static_cast<Queued*>(data);
  try {
    if (queued->target->open.load(std::memory_order_acquire)) queued->target->handler(queued->event);
  } catch (...) {
    // An exception must not unwind through GLib's C frames, so it is reported here.
    report_failure(std::current_exception());
  }
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source is removed, whether or not the event was delivered.
void release(gpointer data) { delete static_cast<Queued*>(data); }

}  // namespace

GlibLoopProxy::GlibLoopProxy(std::function<void(LoopEvent)> handler) : target_(std::make_shared<Target>()) {
  target_->handler = std::move(handler);
}

GlibLoopProxy::~GlibLoopProxy() { close(); }

void GlibLoopProxy::send(LoopEvent event) {
  if (!target_->open.load(std::memory_order_acquire)) return;
  g_idle_add_full(G_PRIORITY_DEFAULT, deliver, new Queued{target_, event}, release);
}

void GlibLoopProxy::close() { target_->open.store(false, std::memory_order_release); }

}  // namespace launcher
