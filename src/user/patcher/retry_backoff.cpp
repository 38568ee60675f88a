/*
 * Computes how long to wait after a failed attempt and performs that wait as a coroutine. The
 * delay is pure arithmetic on the attempt number, an optional cap and a jitter value, then scaled
 * by the timing settings. The wait takes the finished delay and knows nothing of attempts, so a
 * caller computes first and then awaits, checking the result for cancellation.
 */
#include "user/patcher/retry_backoff.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <system_error>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace launcher {

namespace {

// Huge attempt numbers: the exponent stops at 2^62 so the arithmetic stays finite, and a wait is
// clamped (to about 285,000 years) so that converting it to an integer stays defined.
constexpr unsigned kMaxExponent = 62;
constexpr double kMaxDelayMs = 9.0e15;

}  // namespace

double jitter_from_wall_clock(std::chrono::system_clock::time_point now) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (since_epoch < 0) return 0.0;
  auto sub_second = since_epoch % 1'000'000'000;
  return static_cast<double>(sub_second % 1000) / 1000.0;
}

double wall_clock_jitter() { return jitter_from_wall_clock(std::chrono::system_clock::now()); }

std::chrono::milliseconds backoff_delay(unsigned attempt, std::optional<std::chrono::milliseconds> cap, double jitter) {
  // Zero is tested before subtracting because the unsigned value would wrap to a huge exponent.
  unsigned exponent = std::min(attempt == 0 ? 0U : attempt - 1, kMaxExponent);
  double base_ms = std::ldexp(1000.0, static_cast<int>(exponent));
  // The cap applies before the jitter, so a wait may exceed it by up to a quarter: attempt 4 gives
  // 8000 ms, a 5000 ms cap cuts that to 5000, and jitter 0.75 makes it 5625. A negative cap counts
  // as 0 and ends at the floor.
  if (cap) base_ms = std::min(base_ms, static_cast<double>(std::max<int64_t>(cap->count(), 0)));
  if (!(jitter >= 0.0)) jitter = 0.0;  // NaN too
  jitter = std::min(jitter, std::nextafter(1.0, 0.0));
  double factor = (jitter - 0.5) * 0.5 + 1.0;
  double delay_ms = std::max(base_ms * factor, static_cast<double>(kBackoffFloor.count()));
  return std::chrono::milliseconds(static_cast<int64_t>(std::floor(std::min(delay_ms, kMaxDelayMs))));
}

std::chrono::milliseconds backoff_delay(unsigned attempt, std::optional<std::chrono::milliseconds> cap,
                                        const JitterSource& jitter) {
  return backoff_delay(attempt, cap, jitter ? jitter() : wall_clock_jitter());
}

std::chrono::milliseconds BackoffTiming::delay_after(unsigned attempt,
                                                     std::optional<std::chrono::milliseconds> cap) const {
  auto nominal = backoff_delay(attempt, cap, jitter);
  if (scale == 1.0) return nominal;
  double scaled = static_cast<double>(nominal.count()) * scale;
  // Catches a zero, negative or NaN product. The floor is not applied again, so a scale of 0.5 can
  // turn 250 ms into 125.
  if (!(scaled > 0.0)) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<int64_t>(std::floor(std::min(scaled, kMaxDelayMs))));
}

asio::awaitable<bool> backoff_wait(std::chrono::milliseconds delay, const std::atomic<bool>* cancel) {
  auto is_cancelled = [cancel] { return cancel != nullptr && cancel->load(std::memory_order_relaxed); };
  if (is_cancelled()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // One fixed deadline keeps late wake-ups from adding up; a 120 ms delay wakes near 50, 100 and
  // 120 ms.
  const auto deadline = std::chrono::steady_clock::now() + delay;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return true;
    timer.expires_at(std::min(deadline, now + kBackoffCancelPoll));
    std::error_code error;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return false;  // the awaiting coroutine was cancelled
    // Also checked after the last slice, so a flag set during it yields false although the full
    // time has passed.
    if (is_cancelled()) co_return false;
  }
}

}  // namespace launcher
