#include "user/patcher/resumable_download.hpp"

#include <zstd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/file_io.hpp"
#include "user/runtime/blocking_call.hpp"

namespace launcher {

namespace {

std::string size_mismatch_text(uint64_t size, uint64_t expected) {
  return fmt::format("Загружено {} байт, ожидалось {} (файл повреждён, повтор…)", size, expected);
}

TransferError status_failure(long status) {
  TransferError e = transfer_error(TransferErrorKind::HttpStatus, fmt::format("HTTP {} при загрузке файла", status));
  e.status = status;
  return e;
}

// The most a download into memory sets aside before its bytes arrive.
constexpr uint64_t kMemoryReserveLimit = uint64_t{64} << 20;

// What the steps before the request found on disk.
struct Preparation {
  bool complete = false;
  uint64_t offset = 0;
  bool file_found = true;  // something may stand at the path
};

Preparation prepare(const std::filesystem::path& path, const ExpectedSize& expected, bool expect_zstd) {
  auto size = platform::file_size(path);
  uint64_t offset = size ? *size : 0;
  if (!expected.exact) return Preparation{false, 0, size.ok()};  // fetched whole: the answer replaces the file
  if (offset == expected.bytes && expected.bytes != 0) {
    if (!expect_zstd || zstd_magic_job(path)) return Preparation{true, offset};
    (void)platform::remove_file(path);
    return Preparation{false, 0, false};
  }
  if (offset > expected.bytes) {
    (void)platform::remove_file(path);
    return Preparation{false, 0, false};
  }
  return Preparation{false, offset, size.ok()};
}

// The state that the streaming handlers share; they run on the blocking pool, one after another.
// With an empty path the body is kept in `buffer` (a download into memory) and nothing touches the disk.
struct Sink {
  Sink(const TransferContext& c, std::filesystem::path p, ExpectedSize e, uint64_t o)
      : context(c), path(std::move(p)), expected(e), offset(o), pace(c.clock) {}

  TransferContext context;
  std::filesystem::path path;
  ExpectedSize expected;
  uint64_t offset;

  bool in_memory() const { return path.empty(); }
  // A body still held in the buffer, never written to the file (see `hold`).
  bool held() const { return in_memory() || hold; }

  // The body is kept in the buffer while it fits there; the file is made only for a larger body
  // or for what a failed transfer received.
  bool hold = false;
  platform::File file;
  std::string buffer;  // the body (in memory), or the writes not yet made (to a file)
  uint64_t count = 0;  // bytes of the file so far, the resumed part included
  uint64_t base = 0;   // where this answer's own bytes start, for the speed
  TransferPace pace;
  std::optional<TransferError> failure;  // why a handler stopped the transfer
  bool remove_file = false;              // the file is known to be wrong: remove it at the end

  bool on_headers(const http::ResponseHead& head) {
    if (!head.success()) {
      failure = status_failure(head.status);
      return false;
    }
    const bool append = head.status == 206 && offset > 0;
    const uint64_t start = append ? offset : 0;
    if (head.content_length && *head.content_length > expected.bytes - std::min(start, expected.bytes)) {
      failure = transfer_error(TransferErrorKind::SizeMismatch,
                               size_mismatch_text(start + *head.content_length, expected.bytes));
      remove_file = true;
      return false;
    }
    if (in_memory()) {
      // Room for the whole body at once when its size is known; a body without one grows as it comes.
      // (both are below the expected size, which the caller keeps small).
      buffer.clear();
      const uint64_t known = expected.exact ? expected.bytes : head.content_length.value_or(0);
      buffer.reserve(static_cast<size_t>(std::min(known, kMemoryReserveLimit)));
    } else {
      hold = hold && !append;
      buffer.clear();
      buffer.reserve(kDownloadWriteBufferSize);
      if (!hold) {
        if (Status opened = open_file(append); !opened.ok()) {
          failure = write_failure(opened);
          return false;
        }
      }
    }
    if (append) progress_add_bytes(context, offset);
    count = base = start;
    pace.start();
    return true;
  }

  bool on_data(std::string_view piece) {
    if (context.cancelled()) {
      failure = cancelled_transfer();
      return false;
    }
    if (piece.size() > expected.bytes - std::min(count, expected.bytes)) {
      failure =
          transfer_error(TransferErrorKind::SizeMismatch, size_mismatch_text(count + piece.size(), expected.bytes));
      remove_file = true;
      return false;
    }
    if (hold && buffer.size() + piece.size() > kDownloadWriteBufferSize) {
      if (Status opened = open_file(false); !opened.ok()) {
        failure = write_failure(opened);
        return false;
      }
    }
    // Writes go out before the buffer would outgrow its room (a string that grows doubles it).
    if (!held() && !buffer.empty() && buffer.size() + piece.size() > kDownloadWriteBufferSize) {
      if (Status s = write_buffer(); !s.ok()) {
        failure = write_failure(s);
        return false;
      }
    }
    buffer.append(piece);
    if (!held() && buffer.size() >= kDownloadWriteBufferSize) {
      if (Status s = write_buffer(); !s.ok()) {
        failure = write_failure(s);
        return false;
      }
    }
    count += piece.size();
    progress_add_bytes(context, piece.size());
    if (pace.report_due()) report_download_progress(context, count, expected.bytes, pace.speed(count - base));
    return true;
  }

  Status open_file(bool append) {
    auto opened =
        platform::File::open(path, append ? platform::File::Mode::Append : platform::File::Mode::CreateTruncate,
                             context.new_file_bits());
    if (!opened) return std::move(opened).take_error();
    file = std::move(opened).value();
    hold = false;  // the body goes to the file from now on, also once it is closed
    return {};
  }

  Status write_buffer() {
    Status s = file.write_all(buffer);
    buffer.clear();
    return s;
  }

  // After a failed transfer: what arrived stays on disk for the next attempt, unless the file is wrong.
  TransferStatus fail(TransferError error) {
    if (held() && !in_memory() && !remove_file && !buffer.empty() && open_file(false).ok()) {
      (void)write_buffer();
      (void)file.close();
      return error;
    }
    if (file.is_open()) {
      if (!remove_file) (void)write_buffer();
      (void)file.close();
    }
    if (remove_file && !held()) (void)platform::remove_file(path);
    return error;
  }

  // Steps after the whole body arrived.
  TransferStatus finish(bool expect_zstd) {
    if (expected.exact) {
      report_download_progress(context, std::min(expected.bytes, count), expected.bytes, 0);
    } else {
      report_download_progress(context, count, count, 0);
    }
    uint64_t size = buffer.size();
    if (!held()) {
      if (Status s = write_buffer(); !s.ok()) {
        (void)file.close();
        return write_failure(s);
      }
      if (Status s = file.close(); !s.ok()) return write_failure(s);
      auto on_disk = platform::file_size(path);
      if (!on_disk) return transfer_error(TransferErrorKind::Io, on_disk.error());
      size = *on_disk;
    }
    if (expected.exact && size != expected.bytes) {
      return transfer_error(TransferErrorKind::SizeMismatch, size_mismatch_text(size, expected.bytes));
    }
    const bool zstd = held() ? buffer.size() >= 4 && is_zstd_magic(std::string_view(buffer).substr(0, 4))
                             : zstd_magic_job(path);
    if (expect_zstd && !zstd) {
      if (!held()) (void)platform::remove_file(path);
      return transfer_error(TransferErrorKind::NotZstd,
                            "Скачанный файл не является zstd (возможно устаревший кэш CDN, повтор…)");
    }
    return {};
  }
};

http::StreamHandlers handlers_of(const std::shared_ptr<Sink>& sink, std::function<void()> while_waiting = {}) {
  http::StreamHandlers handlers([sink](const http::ResponseHead& head) { return sink->on_headers(head); },
                                [sink](std::string_view piece) { return sink->on_data(piece); });
  handlers.on_waiting = std::move(while_waiting);
  return handlers;
}

// The reason a transfer into the sink failed, if it did.
std::optional<TransferError> failure_of(const http::HttpResult<http::ResponseHead>& answer, Sink& sink) {
  if (answer.ok()) return std::nullopt;
  if (sink.failure) return std::move(sink.failure);
  if (answer.error().cancelled()) return cancelled_transfer();
  return transfer_error(TransferErrorKind::Network, answer.error().text());
}

// Runs a transfer's blocking work on the run's lane (on the pool without one).
template <class Work>
auto on_transfer_lane(const TransferContext& context, std::unique_ptr<Work> work) {
  if (context.transfers) return run_blocking(*context.transfers, std::move(work));
  return run_blocking(*context.job->blocking, std::move(work));
}

// Streams the answer into the sink; the reason when the transfer failed.
asio::awaitable<std::optional<TransferError>> stream_into(http::HttpClient& client, http::Request request,
                                                          std::shared_ptr<Sink> sink, const TransferContext& context) {
  // The job holds the client for as long as it runs.
  auto work = [client = client.shared_from_this(), &request, &sink](std::stop_token stop) {
    return failure_of(client->stream_blocking(request, handlers_of(sink), std::move(stop)), *sink);
  };
  co_return co_await on_transfer_lane(context, std::make_unique<decltype(work)>(std::move(work)));
}

// The look at the file, the transfer and the checks after it, in one job on the pool. With
// `may_hold`, a body that fits in the write buffer is kept in memory where nothing stands at the
// path, and returned; otherwise the result is empty and the file holds what arrived. `side` runs in
// the same job, except that what it does with a body kept in memory is handed to the run's unpacking
// lane by the transfer's thread, which goes on to the next transfer meanwhile.
//
// The job owns everything it uses, the client first: a job that cannot be stopped (a write to a
// slow disk) may outlive the run that started it, and the job context may get another client then.
asio::awaitable<TransferResult<std::optional<std::string>>> transfer_to_path(
    http::HttpClient& client, std::string url, std::filesystem::path path, ExpectedSize expected, bool expect_zstd,
    const TransferContext& context, bool may_hold, TransferSideWork side = {}) {
  using Got = TransferResult<std::optional<std::string>>;
  std::function<void(std::string&, const std::stop_token&)> with_body;
  if (context.unpacking && side.with_body) with_body = std::exchange(side.with_body, nullptr);
  auto work = [client = client.shared_from_this(), url = std::move(url), path = std::move(path), expected, expect_zstd,
               context, may_hold,
               side = std::move(side)](std::stop_token stop) mutable -> TransferResult<std::optional<std::string>> {
    Preparation found = prepare(path, expected, expect_zstd);
    if (found.complete) {
      report_download_progress(context, expected.bytes, expected.bytes, 0);
      return std::optional<std::string>{};
    }
    http::Request request(std::move(url));
    if (found.offset > 0 && found.offset < expected.bytes) request.range = fmt::format("bytes={}-", found.offset);
    request.cancel = &context.job->cancel_requested;
    auto sink = std::make_shared<Sink>(context, path, expected, found.offset);
    // Only where nothing stands at the path: a body kept in memory leaves no file behind.
    sink->hold = may_hold && !found.file_found;
    const http::HttpResult<http::ResponseHead> answer =
        client->stream_blocking(request, handlers_of(sink, side.while_waiting), stop);
    std::optional<TransferError> failure = failure_of(answer, *sink);
    TransferStatus concluded = failure ? sink->fail(std::move(*failure)) : sink->finish(expect_zstd);
    if (!concluded.ok()) return std::move(concluded).error();
    if (!sink->held()) return std::optional<std::string>{};
    if (side.with_body && !stop.stop_requested()) side.with_body(sink->buffer, stop);
    return std::optional<std::string>(std::move(sink->buffer));
  };
  if (with_body) {
    auto then = [](const Got& got) { return got.ok() && got.value().has_value(); };
    auto unpack = [with_body = std::move(with_body)](Got& got, std::stop_token stop) {
      if (!stop.stop_requested()) with_body(*got.value(), stop);
    };
    co_return co_await run_blocking_in_turn(context.transfers ? *context.transfers : *context.unpacking,
                                            std::move(work), std::move(then), *context.unpacking, std::move(unpack));
  }
  co_return co_await on_transfer_lane(context, std::make_unique<decltype(work)>(std::move(work)));
}

}  // namespace

uint64_t compressed_size_ceiling(uint64_t plain_size) {
  constexpr uint64_t kSlack = uint64_t{1} << 20;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (plain_size > std::numeric_limits<size_t>::max() / 2) return kMax;
  size_t bound = ZSTD_compressBound(static_cast<size_t>(plain_size));
  if (ZSTD_isError(bound) || bound > kMax - kSlack) return kMax;
  return static_cast<uint64_t>(bound) + kSlack;
}

ExpectedSize compressed_download_size(const FileEntry& entry) {
  if (entry.compressed_size) return ExpectedSize(*entry.compressed_size);
  return ExpectedSize::at_most(compressed_size_ceiling(entry.size));
}

asio::awaitable<TransferStatus> download_to_file(http::HttpClient& client, std::string url, std::filesystem::path path,
                                                 ExpectedSize expected, bool expect_zstd,
                                                 const TransferContext& context) {
  TransferResult<std::optional<std::string>> got = co_await transfer_to_path(
      client, std::move(url), std::move(path), expected, expect_zstd, context, false);
  if (!got.ok()) co_return std::move(got).error();
  co_return TransferStatus{};
}

asio::awaitable<TransferResult<std::optional<std::string>>> download_to_file_or_memory(
    http::HttpClient& client, std::string url, std::filesystem::path path, ExpectedSize expected, bool expect_zstd,
    const TransferContext& context, TransferSideWork side) {
  return transfer_to_path(client, std::move(url), std::move(path), expected, expect_zstd, context, true,
                          std::move(side));
}

asio::awaitable<TransferResult<std::string>> download_to_memory(http::HttpClient& client, std::string url,
                                                               ExpectedSize expected, bool expect_zstd,
                                                               const TransferContext& context, std::string storage) {
  http::Request request(std::move(url));
  request.cancel = &context.job->cancel_requested;
  auto sink = std::make_shared<Sink>(context, std::filesystem::path(), expected, 0);
  sink->buffer = std::move(storage);
  std::optional<TransferError> failure = co_await stream_into(client, std::move(request), sink, context);
  // Nothing is on disk: the checks of the finished body need no blocking work.
  TransferStatus concluded = failure ? sink->fail(std::move(*failure)) : sink->finish(expect_zstd);
  if (!concluded.ok()) co_return std::move(concluded).error();
  co_return std::move(sink->buffer);
}

}  // namespace launcher
