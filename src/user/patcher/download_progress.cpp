/*
 * Counts a run's downloaded bytes under one lock and turns them into percentages, speeds and
 * labels for the window. Transfers add bytes as they arrive, ask their pace whether a report is
 * due, and pass their own byte counts and speed to the report. The report combines these with the
 * run's shared totals. Every speed goes through the same division, which copes with zero time and
 * oversized results.
 */
#include "user/patcher/download_progress.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "user/i18n/format_size.hpp"

namespace launcher {

MonotonicClock steady_clock_source() {
  return [] { return std::chrono::steady_clock::now(); };
}

uint64_t saturating_u64(double value) {
  // NaN has to be caught by name: it compares false with everything, so it would reach the cast,
  // which is undefined for it.
  if (std::isnan(value) || value <= 0) return 0;
  // 2^64 is exactly representable; every double below it converts without overflow.
  constexpr double kLimit = 18446744073709551616.0;
  if (value >= kLimit) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

uint64_t bytes_per_second(uint64_t bytes, std::chrono::nanoseconds elapsed) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // Splitting off whole seconds keeps precision over long spans: 1.5 s is 1 + 500000000 / 1e9, so
  // 1500 bytes give 1000 per second.
  double seconds = static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
  if (!(seconds > 0)) return 0;
  return saturating_u64(static_cast<double>(bytes) / seconds);
}

void SharedDownloadProgress::add_downloaded(uint64_t n) {
  std::lock_guard lock(mutex_);
  value_.downloaded_bytes += n;
}

DownloadProgressPtr make_download_progress(uint64_t total_bytes, const MonotonicClock& clock) {
  DownloadProgress initial;
  initial.started_at = clock();
  initial.total_bytes = total_bytes;
  return std::make_shared<SharedDownloadProgress>(initial);
}

void progress_add_bytes(const TransferContext& context, uint64_t n) {
  context.attempt_bytes->fetch_add(n);
  context.progress->add_downloaded(n);
}

void progress_sub_bytes(SharedDownloadProgress& progress, uint64_t n) {
  if (n == 0) return;
  // The subtraction is unsigned, so without the comparison taking 150 from 100 would wrap to a
  // huge count instead of giving 0.
  progress.with_lock(
      [n](DownloadProgress& p) { p.downloaded_bytes = p.downloaded_bytes > n ? p.downloaded_bytes - n : 0; });
}

void report_download_progress(const TransferContext& context, uint64_t done, uint64_t total, uint64_t speed) {
  // An unknown total of 0 divides by 1: no bytes show 0 percent, one byte or more 100.
  const float divisor = static_cast<float>(total == 0 ? 1 : total);
  const MonotonicInstant now = context.clock();
  struct Read {
    float file_percent, total_percent;
    uint64_t run_speed, downloaded, total_bytes;
  };
  // The values are copied out under one lock, so all three events describe the same moment and are
  // sent after it is released.
  Read r = context.progress->with_lock([&](DownloadProgress& p) {
    p.file_percent = std::min(static_cast<float>(done) / divisor, 1.0F) * 100.0F;
    p.total_percent =
        p.total_bytes == 0
            ? 100.0F
            : std::min(static_cast<float>(p.downloaded_bytes) / static_cast<float>(p.total_bytes), 1.0F) * 100.0F;
    uint64_t run_speed = p.started_at ? bytes_per_second(p.downloaded_bytes, now - *p.started_at) : 0;
    return Read{p.file_percent, p.total_percent, run_speed, p.downloaded_bytes, p.total_bytes};
  });

  const std::string& path = context.entry->path;
  context.send(UiEvent::Progress{r.file_percent, r.total_percent});
  context.send(UiEvent::Labels{
      path,
      fmt::format("{}/s  {} / {}", format_size(r.run_speed), format_size(r.downloaded), format_size(r.total_bytes)),
      ""});
  context.send(UiEvent::FileProgress{path, fmt::format("{} / {}", format_size(done), format_size(total)),
                                     fmt::format("{}/s", format_size(speed)), r.file_percent});
}

void TransferPace::start() {
  started_ = clock_();
  last_report_ = started_;
}

bool TransferPace::report_due() {
  MonotonicInstant now = clock_();
  // Exactly 33 ms is still too early.
  if (now - last_report_ <= kProgressReportInterval) return false;
  last_report_ = now;
  return true;
}

uint64_t TransferPace::speed(uint64_t bytes) const { return bytes_per_second(bytes, clock_() - started_); }

}  // namespace launcher
