#pragma once
// The byte count of one download run, shared by all of its per-file tasks, and the progress reports
// that the transfers send to the window.
//
// A run owns one SharedDownloadProgress. Each attempt of a per-file task builds a TransferContext that
// its transfers carry; they count their bytes with progress_add_bytes and report with
// report_download_progress, at most once per 33 ms (TransferPace) and once more at their end. A failed
// attempt's bytes are taken back with progress_sub_bytes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/manifest.hpp"
#include "platform/file_io.hpp"
#include "user/patcher/memory_allowance.hpp"
#include "user/patcher/temporary_bits.hpp"
#include "user/runtime/blocking_lane.hpp"
#include "user/patcher/update_context.hpp"

namespace launcher {

using MonotonicInstant = std::chrono::steady_clock::time_point;
// Where the transfers read the time; tests give a clock of their own.
using MonotonicClock = std::function<MonotonicInstant()>;
MonotonicClock steady_clock_source();

// A speed or other count computed in floating point as an unsigned 64-bit integer: NaN and negative
// values give 0, values past the largest unsigned 64-bit integer give that largest value.
uint64_t saturating_u64(double value);

// Bytes per second over `elapsed` (whole seconds plus nanoseconds ÷ 10^9, in 64-bit floating point);
// 0 when the elapsed time is not above 0.
uint64_t bytes_per_second(uint64_t bytes, std::chrono::nanoseconds elapsed);

// The fields of the run's record.
struct DownloadProgress {
  std::optional<MonotonicInstant> started_at{};  // absent: the run's speed is reported as 0
  uint64_t total_bytes = 0;                      // what the run is expected to fetch; fixed at creation
  uint64_t downloaded_bytes = 0;                 // counted so far by all tasks; may pass total_bytes
  float file_percent = 0;                        // of the latest report
  float total_percent = 0;                       // of the latest report
};

// The record behind its lock. The lock is held only for a few arithmetic steps, never while sending.
class SharedDownloadProgress {
 public:
  explicit SharedDownloadProgress(DownloadProgress initial) : value_(initial) {}

  DownloadProgress snapshot() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Runs `fn` on the record under the lock.
  template <class Fn>
  decltype(auto) with_lock(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }
  // Adds to `downloaded_bytes` directly (a local copy's bytes, which are never taken back).
  void add_downloaded(uint64_t n);

 private:
  mutable std::mutex mutex_;
  DownloadProgress value_;
};

using DownloadProgressPtr = std::shared_ptr<SharedDownloadProgress>;

// A run's record: started now (by `clock`), expecting `total_bytes`, nothing downloaded yet.
DownloadProgressPtr make_download_progress(uint64_t total_bytes, const MonotonicClock& clock = steady_clock_source());

// What the transfers of one attempt of a per-file task carry. Every member is shared, so blocking
// work that runs on after its caller gave up waiting still refers to live objects.
struct TransferContext {
  DownloadProgressPtr progress;                                  // the run's record
  UpdateContextPtr job;                                          // window sender, cancel flag, pools, environment
  std::shared_ptr<const FileEntry> entry;                        // its `path` labels every report
  std::shared_ptr<std::atomic<uint64_t>> attempt_bytes;          // this attempt's bytes; 0 when it begins
  std::shared_ptr<const std::vector<std::string>> data_bases{};  // the run's chunk data bases
  MonotonicClock clock = steady_clock_source();
  // Where the transfers run: the run's lane, which bounds how many run at once (the blocking pool
  // itself without one).
  std::shared_ptr<BlockingLane> transfers{};
  // Where what a transfer brought is unpacked: the run's second lane (the blocking pool without one).
  std::shared_ptr<BlockingLane> unpacking{};
  // The share of memory the run's chunks may take while they wait for their unpacking (no bound
  // without one).
  std::shared_ptr<MemoryAllowance> chunk_memory{};
  // The bits of the files this attempt makes (its task's TemporaryBits); without one, a file is made
  // with platform::File::kDefaultBits.
  std::shared_ptr<const TemporaryBits> file_bits{};

  // The bits to make a file of this attempt with (blocking at the task's first one).
  uint32_t new_file_bits() const { return file_bits ? file_bits->get() : platform::File::kDefaultBits; }

  bool cancelled() const { return job->cancelled(); }
  void send(UiEvent event) const { job->send(std::move(event)); }
};

// Adds `n` to the attempt's bytes (atomically), then to the run's `downloaded_bytes` (under the lock).
void progress_add_bytes(const TransferContext& context, uint64_t n);

// Takes `n` back from the run's `downloaded_bytes`, stopping at 0; `n` of 0 does nothing.
void progress_sub_bytes(SharedDownloadProgress& progress, uint64_t n);

// Updates the percentages and sends UiEvent::Progress, UiEvent::Labels and UiEvent::FileProgress, in
// that order. `done` and `total` are the current file's (or chunk's) byte counts, `speed` the current
// transfer's bytes per second. The labels show the run: its average speed since it started and its
// byte totals.
void report_download_progress(const TransferContext& context, uint64_t done, uint64_t total, uint64_t speed);

// The rule by which a transfer reports: at most once per 33 ms while bytes arrive.
inline constexpr std::chrono::nanoseconds kProgressReportInterval{33'000'000};

class TransferPace {
 public:
  explicit TransferPace(MonotonicClock clock = steady_clock_source()) : clock_(std::move(clock)) { start(); }

  // The transfer starts moving bytes: its start instant and its last-report instant become now.
  void start();
  // True when more than 33 ms have passed since the last report; the last report is then now.
  bool report_due();
  // `bytes` divided by the seconds since the start (bytes_per_second).
  uint64_t speed(uint64_t bytes) const;

 private:
  MonotonicClock clock_;
  MonotonicInstant started_{};
  MonotonicInstant last_report_{};
};

}  // namespace launcher
