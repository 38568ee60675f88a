/*
 * Plays the controller's collaborators from preset fields and gathers what the window was sent.
 * steps() binds each engine step to a member coroutine, which counts its call, follows the
 * scripted behaviour and answers with a preset result. Waits inside the coroutines poll atomics
 * between short timer pauses and give up after wait_limit, so the executor stays free for other
 * work. EventCollector works from the test's side: it drains the channel into a growing list of
 * JSON lines and compares whole lines.
 */
#include "support/fake_controller_steps.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "user/channels/ui_event_json.hpp"

namespace launcher::testing {
namespace {

asio::awaitable<void> short_pause() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
  co_await timer.async_wait(asio::use_awaitable);
}

// Kept as a local of a coroutine, so the count drops when the coroutine returns, throws, or is
// destroyed while suspended.
struct FrameCount {
  explicit FrameCount(std::atomic<int>& n) : count(n) { ++count; }
  ~FrameCount() { --count; }
  FrameCount(const FrameCount&) = delete;
  FrameCount& operator=(const FrameCount&) = delete;
  std::atomic<int>& count;
};

}  // namespace

ControllerStepsPtr FakeSteps::steps() {
  auto s = std::make_shared<ControllerSteps>();
  s->fetch_manifest = [this](UpdateContextPtr context) { return fetch(std::move(context)); };
  s->check_files = [this](UpdateContextPtr context, const Manifest&, bool full_scan, FileStateCachePreloadPtr) {
    return check(std::move(context), full_scan);
  };
  s->download_files = [this](UpdateContextPtr context, std::vector<FileEntry>, const Manifest&) {
    return download(std::move(context));
  };
  s->launch_game = [this](Config, UiEventSender window) { return launch(std::move(window)); };
  s->select_update_server = [this](Config, std::vector<UpdateMirrorEntry>, std::string, UiEventSender window) {
    return select(std::move(window));
  };
  s->check_updater_update = [this](Config, std::string, UiEventSender) { return self_update(); };
  return s;
}

asio::awaitable<Result<Manifest>> FakeSteps::fetch(UpdateContextPtr context) {
  FrameCount frame(fetch_frames);
  {
    // The scope ends before any co_await, so the mutex is never held across a suspension.
    // fetched_pins() takes the same lock to copy the list.
    std::lock_guard lock(pins_mutex_);
    // Jobs started without a controller have no client.
    fetched_pins_.push_back(context->update_http_client ? context->update_http_client->options().address_pins
                                                        : std::vector<http::AddressPin>{});
  }
  // Counted after the pins are stored: a test that reads fetch_calls as 2 finds at least two
  // entries in fetched_pins().
  ++fetch_calls;
  switch (fetch_mode) {
    case FetchMode::Immediate:
      break;
    case FetchMode::Throw:
      throw std::runtime_error(throw_text);
    case FetchMode::WaitForCancel:
    case FetchMode::IgnoreCancel:
      fetch_waiting = true;
      for (auto until = std::chrono::steady_clock::now() + wait_limit; std::chrono::steady_clock::now() < until;) {
        // Cancel is tested before release, so when both are set WaitForCancel answers with the
        // cancel error. IgnoreCancel skips this test and leaves by release or by the time limit.
        if (fetch_mode == FetchMode::WaitForCancel && context->cancelled()) {
          fetch_waiting = false;
          co_return make_error(cancelled_message());
        }
        if (released) break;
        co_await short_pause();
      }
      // Reaching wait_limit ends here too and returns the manifest just as a release does.
      fetch_waiting = false;
      break;
  }
  co_return manifest;
}

asio::awaitable<Result<std::vector<FileEntry>>> FakeSteps::check(UpdateContextPtr context, bool full_scan) {
  ++check_calls;
  last_full_scan = full_scan;
  context->send(UiEvent::Status{"fake: check"});
  co_return to_download;
}

asio::awaitable<Status> FakeSteps::download(UpdateContextPtr context) {
  ++download_calls;
  if (on_download) on_download(*context);
  // Progress and Done are sent for a successful result only; a failure reaches the caller through
  // the return value, without an event from here.
  if (download_result) {
    context->send(UiEvent::Progress{100, 100});
    context->send(UiEvent::Done{});
  }
  co_return download_result;
}

asio::awaitable<void> FakeSteps::launch(UiEventSender window) {
  ++launch_calls;
  send_ui_event(window, UiEvent::Log{"fake: launch"});
  co_return;
}

std::vector<std::vector<http::AddressPin>> FakeSteps::fetched_pins() const {
  std::lock_guard lock(pins_mutex_);
  return fetched_pins_;
}

asio::awaitable<void> FakeSteps::meet(std::atomic<bool>& mine, const std::atomic<bool>& other) {
  if (!start_steps_meet) co_return;
  // Marked before polling, and nothing here clears it. Run together, both steps find the other's
  // flag and start_steps_met becomes 2. Run one after the other, the first waits out wait_limit
  // uncounted, the second then finds the flag left set, and the total is 1.
  mine = true;
  for (auto until = std::chrono::steady_clock::now() + wait_limit; std::chrono::steady_clock::now() < until;) {
    if (other) {
      ++start_steps_met;
      break;
    }
    co_await short_pause();
  }
}

asio::awaitable<void> FakeSteps::self_update() {
  ++self_update_calls;
  co_await meet(self_update_inside, select_inside);
  if (!self_update_holds) co_return;
  // meet() leaves the flag alone when start_steps_meet is off, so it is set here as well. The
  // throwing path of select() waits for it; with neither self_update_holds nor start_steps_meet
  // set, that path throws only after wait_limit.
  self_update_inside = true;
  for (auto until = std::chrono::steady_clock::now() + wait_limit; std::chrono::steady_clock::now() < until;) {
    co_await short_pause();
  }
}

asio::awaitable<UpdateServerChoice> FakeSteps::select(UiEventSender window) {
  ++select_calls;
  co_await meet(select_inside, self_update_inside);
  if (!select_throw_text.empty()) {
    for (auto until = std::chrono::steady_clock::now() + wait_limit;
         !self_update_inside && std::chrono::steady_clock::now() < until;) {
      co_await short_pause();
    }
    throw std::runtime_error(select_throw_text);
  }
  send_ui_event(window, UiEvent::SourceReady{choice.latency, "auto"});
  co_return choice;
}

const std::vector<std::string>& EventCollector::lines() {
  // Appends to the lines of earlier calls, so each look covers the whole history. Neither the list
  // nor the returned reference is guarded: use a collector from one thread.
  for (const UiEvent& e : receiver_.drain()) lines_.push_back(ui_event_json(e));
  return lines_;
}

bool EventCollector::wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the deadline, so even a zero limit gets one look at the events that have
    // already arrived.
    if (done(lines())) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool EventCollector::wait_for(const std::string& line, size_t n) {
  return wait_until([&](const std::vector<std::string>& seen) {
    // Counts from the start of the collection, not from this call: waiting for n = 2 returns at
    // once when the line was already seen twice.
    return static_cast<size_t>(std::count(seen.begin(), seen.end(), line)) >= n;
  });
}

size_t EventCollector::count(const std::string& line) {
  const auto& seen = lines();
  return static_cast<size_t>(std::count(seen.begin(), seen.end(), line));
}

std::string log_line(std::string_view text) { return ui_event_json(UiEvent::Log{std::string(text)}); }
std::string status_line(std::string_view text) { return ui_event_json(UiEvent::Status{std::string(text)}); }
std::string error_line(std::string_view text) { return ui_event_json(UiEvent::Error{std::string(text)}); }
// Written by hand and compared as whole strings, so these must match the output of ui_event_json
// to the character.
const std::string kDoneLine = R"({"event":"Done"})";
const std::string kCancelledLine = R"({"event":"Cancelled"})";
const std::string kUpdateRunningLine = R"({"event":"UpdateRunning","running":true})";

}  // namespace launcher::testing
