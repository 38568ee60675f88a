/*
 * Runs downloads against a local HTTP server and checks what is left on disk, which requests were
 * sent and what progress was reported. A test puts the body in the served folder, leaves at the
 * target what an earlier attempt might have left, runs the transfer and then reads the server's
 * request log. Faults make the server cut, stall, shorten or swell an answer. Both faults and
 * logged requests persist, so a test with a second attempt clears them in between. Across the
 * tests, a file that can still be continued is kept and one known to be wrong is removed.
 */
#include "user/patcher/resumable_download.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_test_server.hpp"
#include "support/process_runner.hpp"
#include "support/ui_event_access.hpp"
#include "support/release_builder.hpp"
#include "support/run_awaitable.hpp"
#include "support/stuck_http_client.hpp"
#include "support/update_context_fixture.hpp"

namespace launcher {
namespace {

using testing::HttpTestServer;
using testing::PathFault;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Distinct bytes, so a misplaced slice shows.
std::string pattern(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  // Since 31 is odd, i * 31 alone would repeat every 256 bytes. The i / 251 term shifts later
  // blocks: byte 0 is 7 and byte 256 is 8, so a slice written 256 bytes off is noticed. Another
  // seed gives different bytes from the start.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed + i / 251) & 0xFF);
  return s;
}

// Member order matters: the folders are built from dir_ and the server from served_, and
// destruction runs in reverse, so the temporary folder goes last.
class ResumableDownloadTest : public ::testing::Test {
 protected:
  // The body runs after all members are built, so the server is constructed before the folder it
  // serves exists.
  ResumableDownloadTest() {
    fs::create_directories(served_);
    fs::create_directories(local_);
    entry_->path = "data\\file.bin";
  }

  // Each context gets its own attempt counter starting at zero, while progress_ is shared by all
  // contexts of a test. A download that follows another in one test therefore adds to the same
  // downloaded().
  TransferContext context(MonotonicClock clock = steady_clock_source()) {
    return TransferContext{progress_, fixture_.context, entry_, std::make_shared<std::atomic<uint64_t>>(0),
                           nullptr,   std::move(clock)};
  }

  TransferStatus download(const std::string& url, const fs::path& path, ExpectedSize expected, bool zstd,
                          const TransferContext& ctx, http::HttpClient* client = nullptr) {
    http::HttpClient& c = client ? *client : *fixture_.context->update_http_client;
    // run_awaitable returns the transfer's result and so blocks until it is over. That keeps the
    // url, path and context, which are passed on by reference, alive for the whole transfer.
    return testing::run_awaitable(fixture_.runtime.io(), download_to_file(c, url, path, expected, zstd, ctx));
  }

  uint64_t downloaded() const { return progress_->snapshot().downloaded_bytes; }

  // Empties the store as well, so a second download in the same test has its events counted on
  // their own.
  std::vector<UiEvent> take_events() {
    auto events = fixture_.collected();
    fixture_.seen.clear();
    return events;
  }

  TempDir dir_;
  fs::path served_ = dir_.path() / "served";
  fs::path local_ = dir_.path() / "local";
  fs::path target_ = local_ / "file.bin.download";
  // Before the context: the client closes its kept-alive connections before the server stops.
  HttpTestServer server_{served_};
  testing::ContextFixture fixture_{dir_.path().string(), "http://127.0.0.1:1/r", dir_.path().string()};
  DownloadProgressPtr progress_ = make_download_progress(1000);
  std::shared_ptr<FileEntry> entry_ = std::make_shared<FileEntry>();
};

TEST_F(ResumableDownloadTest, PartialFileIsContinuedWithARangeAndAppended) {
  const std::string body = pattern(1000);
  write_file(served_ / "file.bin", body);
  // These are the true first 400 bytes, so the final comparison holds only if the rest lands at
  // offset 400.
  write_file(target_, body.substr(0, 400));
  HttpTestServer& server = server_;
  auto ctx = context();

  TransferStatus result = download(server.url("/file.bin"), target_, 1000, false, ctx);
  ASSERT_TRUE(result.ok()) << result.error().text;
  auto seen = server.requests_for("/file.bin");
  ASSERT_EQ(seen.size(), 1U);
  // The range starts at the first missing byte and has no end: with bytes 0 to 399 on disk, it
  // asks for 400 onward.
  EXPECT_EQ(seen[0].header("Range"), "bytes=400-");
  EXPECT_EQ(read_file(target_), body);
  EXPECT_EQ(downloaded(), 1000U) << "400 on disk before the first piece, 600 from the body";
  EXPECT_EQ(ctx.attempt_bytes->load(), 1000U);
}

TEST_F(ResumableDownloadTest, WholeAnswerToARangeReplacesThePartialFile) {
  const std::string body = pattern(1000);
  write_file(served_ / "file.bin", body);
  // Wrong bytes on purpose. Appending the full answer would leave 1400 bytes starting with 'z', so
  // the file has to be started over when the server ignores the range.
  write_file(target_, std::string(400, 'z'));
  HttpTestServer& server = server_;
  server.set_fault("/file.bin", PathFault{.ignore_range = true});
  auto ctx = context();

  TransferStatus result = download(server.url("/file.bin"), target_, 1000, false, ctx);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(server.requests_for("/file.bin").at(0).header("Range"), "bytes=400-");
  EXPECT_EQ(read_file(target_), body);
  EXPECT_EQ(downloaded(), 1000U) << "the 400 bytes found at the start are not counted";
}

TEST_F(ResumableDownloadTest, CompleteFileCostsNoRequest) {
  write_file(served_ / "file.bin", pattern(1000));
  write_file(target_, pattern(1000));
  HttpTestServer& server = server_;
  auto ctx = context();

  TransferStatus result = download(server.url("/file.bin"), target_, 1000, false, ctx);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_TRUE(server.requests().empty());
  // A file that was complete before the attempt adds nothing, unlike the 400 bytes of a partial
  // file, which are counted when the transfer continues them.
  EXPECT_EQ(downloaded(), 0U);
  auto events = take_events();
  // One report is three events, with the overall progress first and the text for the file last.
  ASSERT_EQ(events.size(), 3U);
  EXPECT_FLOAT_EQ(testing::event_as<UiEvent::Progress>(events[0]).file_percent, 100.0F);
  EXPECT_EQ(testing::event_as<UiEvent::FileProgress>(events[2]).downloaded_text, "1000 B / 1000 B");
  EXPECT_EQ(testing::event_as<UiEvent::FileProgress>(events[2]).speed_text, "0 B/s");
}

TEST_F(ResumableDownloadTest, CompleteCompressedFileMustStartWithTheMagic) {
  const std::string frame = testing::zstd_compress(pattern(5000));
  write_file(served_ / "file.bin.zst", frame);
  HttpTestServer& server = server_;
  auto ctx = context();

  // The right size and the magic: taken as it is.
  write_file(target_, frame);
  ASSERT_TRUE(download(server.url("/file.bin.zst"), target_, frame.size(), true, ctx).ok());
  EXPECT_TRUE(server.requests().empty());

  // The right size without the magic: removed and fetched whole.
  write_file(target_, std::string(frame.size(), 'h'));
  // The size is right, so only the missing magic can cause this request.
  TransferStatus result = download(server.url("/file.bin.zst"), target_, frame.size(), true, ctx);
  ASSERT_TRUE(result.ok()) << result.error().text;
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1U);
  // No range: the bad file must not be continued, although something stood at the target when the
  // attempt began.
  EXPECT_EQ(seen[0].header("Range"), "");
  EXPECT_EQ(read_file(target_), frame);
}

TEST_F(ResumableDownloadTest, LargerFileIsRemovedAndFetchedWhole) {
  const std::string body = pattern(1000);
  write_file(served_ / "file.bin", body);
  // At 1500 bytes it cannot be the start of a 1000-byte body. The other seed makes any byte left
  // over from it visible.
  write_file(target_, pattern(1500, 3));
  HttpTestServer& server = server_;
  auto ctx = context();

  TransferStatus result = download(server.url("/file.bin"), target_, 1000, false, ctx);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(server.requests().at(0).header("Range"), "");
  EXPECT_EQ(read_file(target_), body);
}

TEST_F(ResumableDownloadTest, StatusOutsideSuccessFailsWithTheCode) {
  write_file(served_ / "small.bin", pattern(300));
  HttpTestServer& server = server_;
  auto ctx = context();

  TransferStatus missing = download(server.url("/missing.bin"), target_, 1000, false, ctx);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "HTTP 404 при загрузке файла");
  EXPECT_EQ(missing.error().kind, TransferErrorKind::HttpStatus);
  EXPECT_TRUE(missing.error().not_found());
  // An error answer must not leave its page, or an empty file, at the target, where the next
  // attempt would take it for a partial download.
  EXPECT_FALSE(fs::exists(target_));

  // A range past the end of what the server has: 416, and the partial file stays as it was.
  write_file(target_, pattern(400));
  // The server has 300 bytes and the request starts at 400, so it cannot be satisfied although
  // 1000 were expected.
  TransferStatus past_end = download(server.url("/small.bin"), target_, 1000, false, ctx);
  ASSERT_FALSE(past_end.ok());
  EXPECT_EQ(past_end.error().text, "HTTP 416 при загрузке файла");
  EXPECT_FALSE(past_end.error().not_found());
  EXPECT_EQ(read_file(target_), pattern(400));
}

TEST_F(ResumableDownloadTest, ShortBodyFailsTheSizeCheckAndTheNextAttemptResumes) {
  const std::string body = pattern(1000);
  write_file(served_ / "file.bin", body);
  HttpTestServer& server = server_;
  // The answer is complete as HTTP and only too short, so the size check has to catch it, not the
  // connection.
  server.set_fault("/file.bin", PathFault{.body = body.substr(0, 400)});
  auto ctx = context();

  TransferStatus short_body = download(server.url("/file.bin"), target_, 1000, false, ctx);
  ASSERT_FALSE(short_body.ok());
  EXPECT_EQ(short_body.error().kind, TransferErrorKind::SizeMismatch);
  EXPECT_EQ(short_body.error().text, "Загружено 400 байт, ожидалось 1000 (файл повреждён, повтор…)");
  // What arrived is a correct beginning, so it stays and lets the next attempt ask for the
  // remaining 600 bytes.
  EXPECT_EQ(read_file(target_), body.substr(0, 400));

  server.clear_faults();
  // The log still holds the first attempt, and at(0) below has to be the resumed one.
  server.clear_requests();
  TransferStatus resumed = download(server.url("/file.bin"), target_, 1000, false, ctx);
  ASSERT_TRUE(resumed.ok()) << resumed.error().text;
  EXPECT_EQ(server.requests().at(0).header("Range"), "bytes=400-");
  EXPECT_EQ(read_file(target_), body);
}

TEST_F(ResumableDownloadTest, BrokenConnectionKeepsWhatArrivedForTheNextAttempt) {
  const std::string body = pattern(100'000);
  write_file(served_ / "file.bin", body);
  HttpTestServer& server = server_;
  server.set_fault("/file.bin", PathFault{.cut_after = 30'000});
  auto ctx = context();

  TransferStatus cut = download(server.url("/file.bin"), target_, body.size(), false, ctx);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, TransferErrorKind::Network) << cut.error().text;
  const std::string kept = read_file(target_);
  // How much of the 30,000 bytes gets through a broken connection is not fixed, so the test asks
  // for something more than nothing and builds the expected range from the size it finds.
  ASSERT_GT(kept.size(), 0U);
  EXPECT_EQ(kept, body.substr(0, kept.size())) << "what arrived was flushed to disk";

  server.clear_faults();
  server.clear_requests();
  ASSERT_TRUE(download(server.url("/file.bin"), target_, body.size(), false, ctx).ok());
  EXPECT_EQ(server.requests().at(0).header("Range"), "bytes=" + std::to_string(kept.size()) + "-");
  EXPECT_EQ(read_file(target_), body);
}

// Where nothing stands at the name yet, a body that fits in the write buffer stays in memory and no
// file is made; a larger one goes to the file; what a broken transfer received is written to the
// file, and the next attempt continues it there.
TEST_F(ResumableDownloadTest, ASmallBodyIsKeptInMemoryAndAFailedOneWrittenForTheNextAttempt) {
  // The result holds the body when it was kept in memory and is empty when the body is in the file
  // at target_. A failed transfer has neither.
  auto fetch = [&](const std::string& name, uint64_t size, bool zstd = false) {
    auto ctx = context();
    return testing::run_awaitable(fixture_.runtime.io(),
                                  download_to_file_or_memory(*fixture_.context->update_http_client,
                                                             server_.url("/" + name), target_, size, zstd, ctx));
  };
  const std::string small = pattern(200'000);
  write_file(served_ / "small.bin", small);
  auto held = fetch("small.bin", small.size());
  ASSERT_TRUE(held.ok()) << held.error().text;
  ASSERT_TRUE(held.value().has_value());
  EXPECT_EQ(*held.value(), small);
  EXPECT_FALSE(fs::exists(target_));

  // Checked as zstd: the start of a body that went to the file is looked at there.
  const std::string large = std::string("\x28\xB5\x2F\xFD", 4) + pattern(kDownloadWriteBufferSize + 70'000, 3);
  write_file(served_ / "large.bin", large);
  auto written = fetch("large.bin", large.size(), true);
  ASSERT_TRUE(written.ok()) << written.error().text;
  EXPECT_FALSE(written.value().has_value());
  EXPECT_EQ(read_file(target_), large);
  // The next part needs a free name again, because with a file present the transfer would not
  // begin in memory.
  fs::remove(target_);

  server_.set_fault("/small.bin", PathFault{.cut_after = 30'000});
  auto cut = fetch("small.bin", small.size());
  ASSERT_FALSE(cut.ok());
  // Nothing was on disk before this attempt, so these bytes must have been written out of memory
  // when the transfer broke.
  const std::string kept = read_file(target_);
  ASSERT_GT(kept.size(), 0U);
  EXPECT_EQ(kept, small.substr(0, kept.size()));
  server_.clear_faults();
  server_.clear_requests();
  auto resumed = fetch("small.bin", small.size());
  ASSERT_TRUE(resumed.ok()) << resumed.error().text;
  // The body would fit in memory, but a partial file is already there, and that decides where the
  // rest goes.
  EXPECT_FALSE(resumed.value().has_value()) << "continued in the file";
  EXPECT_EQ(server_.requests().at(0).header("Range"), "bytes=" + std::to_string(kept.size()) + "-");
  EXPECT_EQ(read_file(target_), small);
}

// The caller's side work shares the transfer's job: the step while the server answers runs once
// there, and the body step gets a body that was kept in memory and passed its checks, and no other.
TEST_F(ResumableDownloadTest, SideWorkRunsInTheTransfersJobForABodyKeptInMemory) {
  // Filled by the steps on the transfer's thread and read by the test only after fetch has
  // returned, so it needs no lock.
  struct Seen {
    int waiting = 0;
    std::vector<std::string> bodies;
    std::set<std::thread::id> threads;
  };
  auto fetch = [&](const std::string& name, ExpectedSize size, bool zstd, Seen& seen) {
    auto ctx = context();
    TransferSideWork side;
    side.while_waiting = [&seen] {
      ++seen.waiting;
      seen.threads.insert(std::this_thread::get_id());
    };
    side.with_body = [&seen](std::string& body, const std::stop_token&) {
      // The step may take the body away. The test therefore looks at what the step received and
      // not at the body in the transfer's result.
      seen.bodies.push_back(std::move(body));
      seen.threads.insert(std::this_thread::get_id());
    };
    return testing::run_awaitable(fixture_.runtime.io(),
                                  download_to_file_or_memory(*fixture_.context->update_http_client,
                                                             server_.url("/" + name), target_, size, zstd, ctx,
                                                             std::move(side)));
  };
  const std::string zstd_body = std::string("\x28\xB5\x2F\xFD", 4) + pattern(20'000);
  write_file(served_ / "small.zst", zstd_body);
  const std::string large = std::string("\x28\xB5\x2F\xFD", 4) + pattern(kDownloadWriteBufferSize + 70'000, 3);
  write_file(served_ / "large.zst", large);
  // The tags take 6 + 7 = 13 characters, so the page is exactly 20,000 bytes. It is requested with
  // that size, which leaves the missing magic as the only fault.
  const std::string html = "<html>" + std::string(20'000 - 13, ' ') + "</html>";
  write_file(served_ / "page.zst", html);
  write_file(served_ / "cut.zst", zstd_body);
  // Each answer comes late, so that every transfer waits for it (an answer that is in by the time the
  // request is sent leaves nothing to overlap).
  const std::chrono::milliseconds late(50);
  for (const char* path : {"/small.zst", "/large.zst", "/page.zst"}) server_.set_fault(path, PathFault{.delay = late});
  server_.set_fault("/cut.zst", PathFault{.delay = late, .cut_after = 5'000});

  Seen held;
  auto got = fetch("small.zst", zstd_body.size(), true, held);
  ASSERT_TRUE(got.ok()) << got.error().text;
  // Once for the whole transfer, however long the server takes to answer.
  EXPECT_EQ(held.waiting, 1);
  EXPECT_EQ(held.bodies, std::vector<std::string>{zstd_body});
  // The set holds the thread of each step, so a size of 1 means that both ran on the same one.
  EXPECT_EQ(held.threads.size(), 1u) << "both steps on the transfer's thread";
  EXPECT_FALSE(fs::exists(target_));

  struct Case {
    const char* name;
    std::string file;
    ExpectedSize size;
    bool ok;
  };
  const Case cases[] = {
      {"a body that passed the buffer went to the file", "large.zst", large.size(), true},
      {"a body that failed its checks", "page.zst", html.size(), false},
      {"a cut transfer", "cut.zst", zstd_body.size(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The large body and the cut one leave a file behind, and a leftover would change how the next
    // case starts.
    fs::remove(target_);
    Seen seen;
    auto result = fetch(c.file, c.size, true, seen);
    EXPECT_EQ(result.ok(), c.ok);
    // The waiting step runs before the outcome is known, so it also runs for transfers that fail
    // later.
    EXPECT_EQ(seen.waiting, 1);
    EXPECT_TRUE(seen.bodies.empty());
  }

  // A file complete on disk costs no request: nothing waits for a server.
  write_file(target_, zstd_body);
  Seen complete;
  // The file has the right size and starts with the magic, so it is accepted as it stands.
  ASSERT_TRUE(fetch("small.zst", zstd_body.size(), true, complete).ok());
  EXPECT_EQ(complete.waiting, 0);
  EXPECT_TRUE(complete.bodies.empty());
  server_.clear_faults();
}

TEST_F(ResumableDownloadTest, StalledBodyEndsWithTheReadTimeout) {
  write_file(served_ / "file.bin", pattern(50'000));
  HttpTestServer& server = server_;
  server.set_fault("/file.bin", PathFault{.stall_after = 10'000, .stall_for = std::chrono::milliseconds(30'000)});
  // The options are copied from the usual client, so the short read timeout is the only
  // difference.
  http::ClientOptions options = fixture_.context->update_http_client->options();
  options.read_timeout = std::chrono::milliseconds(700);
  auto client = http::make_http_client(options, fixture_.runtime.blocking());
  ASSERT_TRUE(client.ok());
  auto ctx = context();

  auto started = std::chrono::steady_clock::now();
  TransferStatus stalled = download(server.url("/file.bin"), target_, 50'000, false, ctx, client->get());
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().kind, TransferErrorKind::Network);
  EXPECT_NE(stalled.error().text.find("timed out"), std::string::npos) << stalled.error().text;
  // The server stalls for 30 seconds. Ending within 20 shows that the 700 ms read timeout stopped
  // the transfer and not the server.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // The 10,000 bytes sent before the stall are written out even though the transfer ends in an
  // error.
  EXPECT_EQ(read_file(target_), pattern(50'000).substr(0, 10'000));
}

TEST_F(ResumableDownloadTest, BodyGrowingPastTheExpectedSizeIsCutAtOnce) {
  HttpTestServer& server = server_;
  server.set_fault("/endless.bin", PathFault{.endless = true});
  auto ctx = context();

  TransferStatus endless = download(server.url("/endless.bin"), target_, 100'000, false, ctx);
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().kind, TransferErrorKind::SizeMismatch) << endless.error().text;
  // Only the expected size is matched, because the count at which the transfer stops depends on
  // how the body is split into pieces.
  EXPECT_NE(endless.error().text.find("ожидалось 100000"), std::string::npos) << endless.error().text;
  EXPECT_FALSE(fs::exists(target_)) << "a file known to be wrong is not kept";
  // The bytes past the limit must not push the shown progress above the size of the file.
  EXPECT_LE(downloaded(), 100'000U);

  // An announced length that cannot fit is refused before anything is written; the partial file,
  // known to belong to another body now, goes too.
  write_file(served_ / "big.bin", pattern(2000));
  write_file(target_, pattern(100));
  TransferStatus announced = download(server.url("/big.bin"), target_, 1000, false, ctx);
  ASSERT_FALSE(announced.ok());
  EXPECT_EQ(announced.error().kind, TransferErrorKind::SizeMismatch);
  // The 2000 is the 100 bytes on disk plus the 1900 announced for the rest, so the comparison uses
  // the final size and not the length of this answer alone.
  EXPECT_EQ(announced.error().text, "Загружено 2000 байт, ожидалось 1000 (файл повреждён, повтор…)");
  EXPECT_FALSE(fs::exists(target_));

  // Without a known size the bound still holds.
  TransferStatus bounded = download(server.url("/endless.bin"), target_, ExpectedSize::at_most(50'000), true, ctx);
  // at_most gives a limit instead of a size to match, so a shorter body would pass this check and
  // only growth beyond 50,000 bytes fails it.
  ASSERT_FALSE(bounded.ok());
  EXPECT_EQ(bounded.error().kind, TransferErrorKind::SizeMismatch);
}

TEST_F(ResumableDownloadTest, UnknownSizeFetchesWholeWithoutSizeCheck) {
  const std::string frame = testing::zstd_compress(pattern(5000));
  write_file(served_ / "file.bin.zst", frame);
  write_file(target_, frame.substr(0, 10));  // a leftover is never continued without a known size
  HttpTestServer& server = server_;
  auto ctx = context();

  // The limit is 1,048,576 bytes, far above the frame, so the unknown size must not count as a
  // mismatch.
  TransferStatus result = download(server.url("/file.bin.zst"), target_, ExpectedSize::at_most(1 << 20), true, ctx);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(server.requests().at(0).header("Range"), "");
  EXPECT_EQ(read_file(target_), frame);
  FileEntry sized;
  sized.size = 10;
  sized.compressed_size = 7;
  // The transfer carries the compressed bytes, so the 7 applies and not the 10 of the unpacked
  // file.
  EXPECT_EQ(compressed_download_size(sized).bytes, 7U);
  EXPECT_TRUE(compressed_download_size(sized).exact);
  FileEntry unsized;
  unsized.size = 1000;
  ExpectedSize unknown = compressed_download_size(unsized);
  EXPECT_FALSE(unknown.exact);
  // The limit has to exceed the unpacked size, because data that does not compress grows slightly
  // inside a zstd frame.
  EXPECT_GT(unknown.bytes, 1000U);
}

TEST_F(ResumableDownloadTest, CompressedDownloadThatIsNotZstdIsRemoved) {
  // The page is 12 + 988 + 14 = 1014 bytes and is requested with its own size, so the size check
  // passes and the zstd check decides.
  const std::string page = "<html><body>" + std::string(988, ' ') + "</body></html>";
  write_file(served_ / "file.bin.zst", page);
  HttpTestServer& server = server_;
  auto ctx = context();

  TransferStatus result = download(server.url("/file.bin.zst"), target_, page.size(), true, ctx);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, TransferErrorKind::NotZstd);
  EXPECT_EQ(result.error().text, "Скачанный файл не является zstd (возможно устаревший кэш CDN, повтор…)");
  EXPECT_TRUE(result.error().bad_compressed_copy());
  // Removing it matters because the next attempt must not build on a body of the wrong kind.
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(ResumableDownloadTest, CancelEndsTheTransferAndKeepsWhatWasWritten) {
  write_file(served_ / "file.bin", pattern(50'000));
  HttpTestServer& server = server_;
  server.set_fault("/file.bin", PathFault{.stall_after = 10'000, .stall_for = std::chrono::milliseconds(30'000)});
  auto ctx = context();

  // Cancels once the stalled answer's first 10,000 bytes have arrived (or after 20 s, so a fault
  // cannot hang the test); a fixed delay would be too short on a loaded machine.
  std::thread canceller([this, bytes = ctx.attempt_bytes] {
    // The deadline is shorter than the 30-second stall, so the cancel comes while the server is
    // still holding the answer.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (bytes->load() < 10'000 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Gives the transfer time to go back to waiting for data, so that the cancel has to interrupt
    // a wait in which no bytes arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fixture_.context->cancel_requested = true;
  });
  TransferStatus result = download(server.url("/file.bin"), target_, 50'000, false, ctx);
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that was not joined ends the process.
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, TransferErrorKind::Cancelled);
  EXPECT_EQ(result.error().text, "Операция отменена");
  EXPECT_EQ(read_file(target_), pattern(50'000).substr(0, 10'000));
}

// The caller's reference to the client may go while a transfer cannot be stopped (a write to a
// disk that hangs): the transfer keeps its client until it is over, and then lets it go.
TEST_F(ResumableDownloadTest, ATransferKeepsItsClientUntilItIsOver) {
  auto stuck = std::make_shared<testing::StuckTransfers>();
  auto client = std::make_shared<testing::StuckHttpClient>(fixture_.runtime.blocking(), stuck);
  // A weak reference shows whether the client still exists without keeping it alive itself.
  std::weak_ptr<http::HttpClient> held = client;
  auto ctx = context();
  std::optional<TransferStatus> got;
  // The lambda captures a plain reference to the client and not the shared pointer, so it does not
  // extend the client's life. After the reset below only the transfer can be holding it.
  std::thread transfer([&, &c = *client] {
    got = testing::run_awaitable(fixture_.runtime.io(),
                                 download_to_file(c, "http://127.0.0.1:1/file.bin", target_, 1000, false, ctx));
  });
  // Waits until the transfer is inside the client. Dropping the pointer earlier could destroy the
  // client before the transfer had taken its own hold.
  stuck->entered.wait();
  client.reset();
  EXPECT_FALSE(held.expired()) << "the transfer runs on a client nobody holds";
  // Has to come before the join, since the transfer cannot finish while it is stuck.
  stuck->release.open();
  transfer.join();
  // The other thread fills this in, and the join above makes it safe to read here.
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().kind, TransferErrorKind::Network);
  EXPECT_EQ(got->error().text, "connection reset while the disk hung");
  // The hold has to be gone by the time the result is handed over, not at some later moment.
  EXPECT_TRUE(held.expired()) << "the transfer kept its client after it was over";
}

TEST_F(ResumableDownloadTest, FailedWriteOfTheLastBufferedPieceIsReported) {
  // On Linux each write to this device fails with "no space left", which gives a full disk without
  // filling one. Elsewhere the test is skipped.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  write_file(served_ / "file.bin", pattern(1000));
  // A link, so nothing the download might remove can reach the device itself.
  const fs::path full = local_ / "full.download";
  fs::create_symlink("/dev/full", full);
  HttpTestServer& server = server_;
  auto ctx = context();

  // The whole body fits in the write buffer: only its last write, after the body, can fail.
  TransferStatus result = download(server.url("/file.bin"), full, 1000, false, ctx);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, TransferErrorKind::Io);
  // The text and number are those of the system error, passed on without wording from the
  // download.
  EXPECT_EQ(result.error().text, "No space left on device (os error 28)");
}

TEST_F(ResumableDownloadTest, EmptyExpectedFileIsRequestedAndPasses) {
  write_file(served_ / "empty.bin", "");
  HttpTestServer& server = server_;
  auto ctx = context();

  // A missing file is not taken as complete just because zero bytes are expected: one request goes
  // out, without a range, and an empty file has to exist afterwards.
  TransferStatus result = download(server.url("/empty.bin"), target_, 0, false, ctx);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests().at(0).header("Range"), "");
  EXPECT_TRUE(fs::exists(target_));
  EXPECT_EQ(fs::file_size(target_), 0U);
}

TEST_F(ResumableDownloadTest, ConnectionFailureGivesTheClientsText) {
  auto ctx = context();
  // Nothing listens on this port, so the connection fails before any HTTP is exchanged. The
  // client's own wording must survive into the error text.
  std::string url = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/file.bin";
  TransferStatus result = download(url, target_, 1000, false, ctx);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, TransferErrorKind::Network);
  EXPECT_NE(result.error().text.find("connection refused"), std::string::npos) << result.error().text;
}

TEST_F(ResumableDownloadTest, ReportsFollowTheClock) {
  const std::string body = pattern(3'000'000);
  write_file(served_ / "file.bin", body);
  HttpTestServer& server = server_;

  // A clock that never moves: only the final report.
  auto frozen = std::make_shared<MonotonicInstant>(std::chrono::steady_clock::now());
  // With no time passing, no report falls due while pieces arrive, so the three events below are
  // the single report made at the end.
  auto still = context([frozen] { return *frozen; });
  ASSERT_TRUE(download(server.url("/file.bin"), target_, body.size(), false, still).ok());
  auto events = take_events();
  ASSERT_EQ(events.size(), 3U);
  // 3,000,000 / 1,048,576 is about 2.861, which shows that MB here means 1024 * 1024 bytes.
  EXPECT_EQ(testing::event_as<UiEvent::FileProgress>(events[2]).downloaded_text, "2.86 MB / 2.86 MB");

  // A clock that moves a second at every reading: a report after every piece, and one at the end.
  fs::remove(target_);
  auto ticking = std::make_shared<std::atomic<int64_t>>(0);
  // The clock moves only when it is read, one second each time, so the result does not depend on
  // the speed of the machine. The counter is atomic because the transfer may read the clock on
  // another thread.
  auto moving = context([ticking] { return MonotonicInstant{} + std::chrono::seconds(ticking->fetch_add(1)); });
  ASSERT_TRUE(download(server.url("/file.bin"), target_, body.size(), false, moving).ok());
  events = take_events();
  // The number of pieces varies, so the test asks for more than two reports of three events and,
  // below, for whole reports only.
  EXPECT_GT(events.size(), 6U);
  EXPECT_EQ(events.size() % 3, 0U);
  // The last report closes the transfer, so it shows no speed even though the earlier pieces had
  // one.
  EXPECT_EQ(testing::event_as<UiEvent::FileProgress>(events.back()).speed_text, "0 B/s");
}

// The strings are built with explicit lengths because they hold raw bytes. Three of the four magic
// bytes are not enough, and the right four at offset 1 do not count.
TEST(ZstdMagic, OnlyFourMagicBytesAtTheStartCount) {
  TempDir dir;
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    bool zstd;
  } cases[] = {
      {"missing file", std::nullopt, false},
      {"empty", std::string(), false},
      {"three magic bytes", std::string("\x28\xB5\x2F", 3), false},
      {"the magic alone", std::string("\x28\xB5\x2F\xFD", 4), true},
      {"a frame", testing::zstd_compress("hello"), true},
      {"ZIP", std::string("PK\x03\x04rest", 8), false},
      {"magic later", std::string("x\x28\xB5\x2F\xFD", 5), false},
  };
  for (const auto& c : cases) {
    fs::path p = dir.path() / "f";
    // All cases use one name, so the file of the case before has to go, above all for the case
    // that needs no file.
    fs::remove(p);
    if (c.content) write_file(p, *c.content);
    EXPECT_EQ(zstd_magic_job(p), c.zstd) << c.what;
  }
  // A path that exists but cannot be read as a file gives a plain false, like a missing one.
  EXPECT_FALSE(zstd_magic_job(dir.path())) << "a folder";

  // The check reads the file on this pool while the caller waits on io, so both have to be
  // running.
  asio::thread_pool pool(1);
  asio::io_context io;
  write_file(dir.path() / "f", testing::zstd_compress("x"));
  std::thread runner;
  // Keeps io.run() from returning while there is nothing to do, both before the first check is
  // started and between the two.
  auto work = asio::make_work_guard(io);
  runner = std::thread([&io] { io.run(); });
  EXPECT_TRUE(testing::run_awaitable(io, is_zstd_file(pool, dir.path() / "f")));
  EXPECT_FALSE(testing::run_awaitable(io, is_zstd_file(pool, dir.path() / "none")));
  // Without this reset run() would never return and the join would wait forever.
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace launcher
