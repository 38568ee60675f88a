/*
 * Checks how download progress is counted, paced and turned into window events, with time under
 * the tests' control. The first tests feed the number conversion, the speed formula and the report
 * pacing directly. The fixture tests build a transfer context around one manual clock, report
 * through it, and read back both the events sent and the percentages kept in the shared progress.
 * Moving the clock between building the context and reporting is what gives the run an elapsed
 * time, and so a speed.
 */
#include "user/patcher/download_progress.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/process_runner.hpp"
#include "support/ui_event_access.hpp"
#include "support/update_context_fixture.hpp"

namespace launcher {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A clock that moves only when the test moves it.
struct ManualClock {
  // The instant is shared, so each clock function handed out by source() sees later calls of
  // advance(), even when it was copied into a context before them.
  std::shared_ptr<MonotonicInstant> now = std::make_shared<MonotonicInstant>(MonotonicInstant{} + seconds(1000));
  MonotonicClock source() const {
    return [now = now] { return *now; };
  }
  void advance(nanoseconds d) const { *now += d; }
};

// Converting a NaN, a negative value below -1 or a value of 2^64 and more straight to an unsigned
// integer is undefined in C++, so these inputs must be caught before the cast. Fractions are cut
// off, not rounded: 1.9 gives 1.
TEST(DownloadProgress, FloatingCountsSaturateIntoUnsigned64) {
  struct Case {
    double value;
    uint64_t expected;
  } cases[] = {
      {std::nan(""), 0},
      {-1.0, 0},
      {-0.0, 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {0.0, 0},
      {0.99, 0},
      {1.9, 1},
      {1e6, 1'000'000},
      {9223372036854775808.0, 9223372036854775808ULL},
      {18446744073709549568.0, 18446744073709549568ULL},  // the largest double below 2^64
      {18446744073709551616.0, kMax},                     // 2^64
      {1e30, kMax},
      {std::numeric_limits<double>::infinity(), kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(saturating_u64(c.value), c.expected) << c.value;
}

TEST(DownloadProgress, SpeedIsBytesOverElapsedSecondsAndZeroWithoutTime) {
  EXPECT_EQ(bytes_per_second(1000, seconds(1)), 1000U);
  EXPECT_EQ(bytes_per_second(1000, milliseconds(500)), 2000U);
  EXPECT_EQ(bytes_per_second(3000, seconds(2) + milliseconds(500)), 1200U);
  EXPECT_EQ(bytes_per_second(1000, nanoseconds(0)), 0U);
  EXPECT_EQ(bytes_per_second(1000, nanoseconds(-5)), 0U);
  // The true quotient is about 10^9 times the largest count, so the result has to stop at the
  // maximum instead of wrapping.
  EXPECT_EQ(bytes_per_second(kMax, nanoseconds(1)), kMax);
}

TEST(DownloadProgress, ReportsAtMostOncePer33Milliseconds) {
  ManualClock clock;
  TransferPace pace(clock.source());
  EXPECT_FALSE(pace.report_due());
  clock.advance(milliseconds(33));
  EXPECT_FALSE(pace.report_due()) << "exactly 33 ms is not more than 33 ms";
  clock.advance(nanoseconds(1));
  EXPECT_TRUE(pace.report_due());
  clock.advance(milliseconds(20));
  EXPECT_FALSE(pace.report_due()) << "the interval counts from the last report";
  // 20 + 14 = 34 ms since the last granted report: the refused call at 20 ms must not have
  // restarted the interval.
  clock.advance(milliseconds(14));
  EXPECT_TRUE(pace.report_due());
  clock.advance(seconds(1));
  EXPECT_TRUE(pace.report_due());

  // The speed counts from the start, not from the last report.
  pace.start();
  clock.advance(seconds(2));
  EXPECT_EQ(pace.speed(4096), 2048U);
  EXPECT_TRUE(pace.report_due());
  // A granted report moves only the pacing interval; the start used for the speed stays, so 4096
  // bytes over 2 s is still 2048.
  EXPECT_EQ(pace.speed(4096), 2048U);
}

class ProgressReportTest : public ::testing::Test {
 protected:
  // The run's start is read from the manual clock here, so a test advances the clock afterwards.
  // The downloaded bytes go only to the run's count; the attempt's counter begins at 0.
  TransferContext context_for(std::string path, uint64_t total_bytes, uint64_t downloaded) {
    auto entry = std::make_shared<FileEntry>();
    entry->path = std::move(path);
    TransferContext context{make_download_progress(total_bytes, clock_.source()), fixture_.context, entry,
                            std::make_shared<std::atomic<uint64_t>>(0),           nullptr,          clock_.source()};
    context.progress->add_downloaded(downloaded);
    return context;
  }

  // Clearing the seen events keeps one report's events out of the next result, so a test can
  // expect exactly three per report.
  std::vector<UiEvent> take() {
    std::vector<UiEvent> events = fixture_.collected();
    fixture_.seen.clear();
    return events;
  }

  testing::TempDir dir_;
  // Built from the temporary folder's path, so it must stay declared after dir_.
  testing::ContextFixture fixture_{dir_.path().string(), "http://127.0.0.1:1/r", dir_.path().string()};
  ManualClock clock_;
};

TEST_F(ProgressReportTest, SendsProgressLabelsAndFileRowInThatOrder) {
  TransferContext context = context_for("bin\\game.dat", 8192, 4096);
  clock_.advance(seconds(2));
  // Run: 4096 of 8192 bytes in 2 s gives 50% and 2.00 KB/s. File: 512 of 1024 bytes gives 50%,
  // with the 300 passed in as its speed.
  report_download_progress(context, 512, 1024, 300);
  auto events = take();
  ASSERT_EQ(events.size(), 3U);
  const auto* progress = &testing::event_as<UiEvent::Progress>(events[0]);
  const auto* labels = &testing::event_as<UiEvent::Labels>(events[1]);
  const auto* row = &testing::event_as<UiEvent::FileProgress>(events[2]);
  EXPECT_FLOAT_EQ(progress->file_percent, 50.0F);
  EXPECT_FLOAT_EQ(progress->total_percent, 50.0F);
  EXPECT_EQ(labels->file_label, "bin\\game.dat");
  EXPECT_EQ(labels->transfer_text, "2.00 KB/s  4.00 KB / 8.00 KB") << "the run's average since its start";
  EXPECT_EQ(labels->extra, "");
  EXPECT_EQ(row->path, "bin\\game.dat");
  EXPECT_EQ(row->downloaded_text, "512 B / 1.00 KB");
  EXPECT_EQ(row->speed_text, "300 B/s") << "the transfer's own speed";
  EXPECT_FLOAT_EQ(row->percent, 50.0F);
  auto stored = context.progress->snapshot();
  EXPECT_FLOAT_EQ(stored.file_percent, 50.0F);
  EXPECT_FLOAT_EQ(stored.total_percent, 50.0F);
}

TEST_F(ProgressReportTest, PercentagesAreCapped) {
  struct Case {
    const char* what;
    uint64_t total_bytes, downloaded, done, total;
    float file_percent, total_percent;
    const char* row_text;
  } cases[] = {
      {"done past the file's total", 1000, 10, 2048, 1024, 100, 1, "2.00 KB / 1.00 KB"},
      {"file total 0 divides by 1", 1000, 500, 0, 0, 0, 50, "0 B / 0 B"},
      {"file total 0 with bytes done", 1000, 500, 5, 0, 100, 50, "5 B / 0 B"},
      {"run total 0 is complete", 0, 0, 1, 2, 50, 100, "1 B / 2 B"},
      {"run past its total", 100, 250, 1, 2, 50, 100, "1 B / 2 B"},
  };
  // Only the percentages are capped, the texts keep the real counts: 2048 of 1024 bytes shows 100%
  // beside "2.00 KB / 1.00 KB". With a file total of 0, 5 bytes divided by 1 would be 500%, which
  // becomes 100%.
  for (const auto& c : cases) {
    TransferContext context = context_for("f", c.total_bytes, c.downloaded);
    report_download_progress(context, c.done, c.total, 0);
    auto events = take();
    ASSERT_EQ(events.size(), 3U) << c.what;
    EXPECT_FLOAT_EQ(testing::event_as<UiEvent::Progress>(events[0]).file_percent, c.file_percent) << c.what;
    EXPECT_FLOAT_EQ(testing::event_as<UiEvent::Progress>(events[0]).total_percent, c.total_percent) << c.what;
    EXPECT_EQ(testing::event_as<UiEvent::FileProgress>(events[2]).downloaded_text, c.row_text) << c.what;
  }
}

TEST_F(ProgressReportTest, RunWithoutStartReportsNoSpeed) {
  TransferContext context = context_for("f", 100, 50);
  context.progress->with_lock([](DownloadProgress& p) { p.started_at.reset(); });
  // With a start present, this second would give 50 B/s; the expected 0 therefore comes from the
  // missing start.
  clock_.advance(seconds(1));
  report_download_progress(context, 1, 2, 0);
  auto events = take();
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(testing::event_as<UiEvent::Labels>(events[1]).transfer_text, "0 B/s  50 B / 100 B");
}

TEST_F(ProgressReportTest, BytesAreCountedAndTakenBack) {
  TransferContext context = context_for("f", 100, 0);
  progress_add_bytes(context, 70);
  progress_add_bytes(context, 5);
  EXPECT_EQ(context.attempt_bytes->load(), 75U);
  EXPECT_EQ(context.progress->snapshot().downloaded_bytes, 75U);

  progress_sub_bytes(*context.progress, 0);
  EXPECT_EQ(context.progress->snapshot().downloaded_bytes, 75U);
  progress_sub_bytes(*context.progress, 25);
  EXPECT_EQ(context.progress->snapshot().downloaded_bytes, 50U);
  // Taking 1000 from 50 would wrap an unsigned count to a huge number, so the subtraction stops at
  // 0.
  progress_sub_bytes(*context.progress, 1000);
  EXPECT_EQ(context.progress->snapshot().downloaded_bytes, 0U) << "never below 0";
  EXPECT_EQ(context.attempt_bytes->load(), 75U) << "taking back leaves the attempt's counter to its owner";
}

TEST_F(ProgressReportTest, NothingIsSentOnceTheWindowIsGone) {
  TransferContext context = context_for("f", 100, 0);
  { auto gone = std::move(fixture_.channel.second); }
  report_download_progress(context, 1, 2, 3);  // must not fail
  // The percentages are stored even when the events have nowhere to go: 1 of 2 bytes is 50%.
  EXPECT_FLOAT_EQ(context.progress->snapshot().file_percent, 50.0F);
}

}  // namespace
}  // namespace launcher
