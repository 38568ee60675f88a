#pragma once
// Waits between retries: exponential back-off with jitter. The wait after failed attempt n (n counted
// from 1) is 2^(n-1) seconds, or a cap when that is smaller, times a factor between 0.75 and 1.25,
// and never under 0.25 s. The manifest fetch uses it without a cap, the per-file task with its own.
//
// The waits themselves are steady timers of the coroutine's executor that also watch the engine's
// cancel flag, so a cancelled job does not sit out a long wait.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include <asio/awaitable.hpp>

namespace launcher {

// A value in [0, 1) that spreads the waits of concurrent retries.
using JitterSource = std::function<double()>;

// The sub-second part of the wall-clock time since 1970 in nanoseconds, taken modulo 1000 and divided
// by 1000; 0 for a time before 1970.
double jitter_from_wall_clock(std::chrono::system_clock::time_point now);

// jitter_from_wall_clock of the current time.
double wall_clock_jitter();

// Shortest wait after a failed attempt.
inline constexpr std::chrono::milliseconds kBackoffFloor{250};

// The wait after failed attempt `attempt` (1 for the first; 0 counts as 1):
// max(min(2^(attempt-1) s, cap) * ((jitter - 0.5) * 0.5 + 1), 0.25 s), truncated to whole
// milliseconds. A jitter outside [0, 1) is clamped into it (NaN counts as 0).
std::chrono::milliseconds backoff_delay(unsigned attempt, std::optional<std::chrono::milliseconds> cap, double jitter);

// The same with the jitter drawn from `jitter` (wall_clock_jitter when empty).
std::chrono::milliseconds backoff_delay(unsigned attempt, std::optional<std::chrono::milliseconds> cap,
                                        const JitterSource& jitter);

// How an engine step takes its waits. The program keeps the defaults; tests shrink the waits and fix
// the jitter so that retries run in milliseconds and their log lines are predictable.
struct BackoffTiming {
  double scale = 1.0;     // every wait is multiplied by this
  JitterSource jitter{};  // empty: wall_clock_jitter

  // backoff_delay with this jitter, multiplied by `scale` (truncated to milliseconds, never negative).
  std::chrono::milliseconds delay_after(unsigned attempt, std::optional<std::chrono::milliseconds> cap = {}) const;
};

// Longest stretch of a wait between two looks at the cancel flag.
inline constexpr std::chrono::milliseconds kBackoffCancelPoll{50};

// Sleeps for `delay` on steady timers of the awaiting coroutine's executor, looking at `cancel` (when
// given) before and every kBackoffCancelPoll during the wait. True when the whole wait passed; false
// when the flag was set, or when the awaiting coroutine was cancelled through its cancellation slot.
asio::awaitable<bool> backoff_wait(std::chrono::milliseconds delay, const std::atomic<bool>* cancel);

}  // namespace launcher
