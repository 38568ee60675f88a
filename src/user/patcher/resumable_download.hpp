#pragma once
// Brings one remote file into one local file over HTTP, continuing a partial file left by an earlier
// attempt with a range request. The body is written to disk as it arrives (through a large write
// buffer), progress is reported to the window at most once per 33 ms and once at the end, and the
// player's cancel flag ends the transfer at the next piece.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include <asio/awaitable.hpp>

#include "shared/manifest.hpp"
#include "user/http/http_client.hpp"
#include "user/patcher/download_progress.hpp"
#include "user/patcher/transfer_error.hpp"
#include "user/patcher/zstd_magic.hpp"

namespace launcher {

// The size the finished file must have. An exact size allows resuming and is checked at the end; a
// bound only (the compressed size is not known) fetches the file whole each time, leaves the size to
// the digest that the caller checks afterwards, and still stops a body that grows past the bound.
struct ExpectedSize {
  ExpectedSize(uint64_t exact_bytes) : bytes(exact_bytes) {}  // NOLINT(google-explicit-constructor)
  static ExpectedSize at_most(uint64_t limit) {
    ExpectedSize s(limit);
    s.exact = false;
    return s;
  }

  uint64_t bytes = 0;
  bool exact = true;
};

// The most a zstd form of `plain_size` bytes can take: the library's bound for one frame plus 1 MiB
// for the headers of further frames and skippable frames.
uint64_t compressed_size_ceiling(uint64_t plain_size);

// What the ".zst" download of a compressed entry must have: its `compressed_size` when the manifest
// gives one, else at most compressed_size_ceiling of its `size`.
ExpectedSize compressed_download_size(const FileEntry& entry);

// The writes of a download gather in a buffer of this size before they go to the file.
inline constexpr size_t kDownloadWriteBufferSize = size_t{1} << 20;

// Fetches `url` (used unchanged) into `path`:
// - a file already at `path` with exactly the expected (non-zero) size is taken as complete and costs
//   no request (with `expect_zstd` it must also start with the zstd frame magic, else it is removed
//   and fetched whole); a larger one is removed; a shorter one is continued with "Range: bytes=N-";
// - a 206 answer to a range request is appended (the bytes on disk count as downloaded in the run),
//   any other 2xx answer replaces the file;
// - a body that would make the file pass the expected size is stopped at once and the file removed;
// - with `expect_zstd` the finished file must start with the zstd frame magic, else it is removed.
//
// Errors, by kind: Network (the HTTP client's text), HttpStatus "HTTP {status} при загрузке файла",
// Io (the system's text), Cancelled "Операция отменена", SizeMismatch "Загружено {size} байт,
// ожидалось {expected} (файл повреждён, повтор…)", NotZstd "Скачанный файл не является zstd (возможно
// устаревший кэш CDN, повтор…)". Except where removal is said above, the file stays on disk as far as
// it was written, for the next attempt to continue.
//
// `context` must stay alive until the call completes (a named variable, not a temporary). `client`
// must be owned by a shared_ptr: the transfer keeps it alive until the transfer is over, also when
// the caller lets go of it first.
asio::awaitable<TransferStatus> download_to_file(http::HttpClient& client, std::string url, std::filesystem::path path,
                                                 ExpectedSize expected, bool expect_zstd,
                                                 const TransferContext& context);

// The caller's own work that runs in the transfer's job on the pool, so that a small body needs no
// second trip there. Neither step may throw. Not an aggregate, for the reason given at
// http::Request: fill a named one, then pass it.
struct TransferSideWork {
  TransferSideWork() = default;

  // At most once, when the transfer first waits for the server: what the body will need, made
  // meanwhile (an answer that is in at once leaves no wait, and the step is not called).
  std::function<void()> while_waiting{};
  // After a transfer that kept its body in memory has passed its checks, with that body (the step
  // may take it) and the job's stop token; not when the job was told to stop already.
  std::function<void(std::string& body, const std::stop_token& stop)> with_body{};
};

// download_to_file, except that where nothing stands at `path` yet, a body that fits in the write
// buffer is kept in memory and returned (nothing is written for it); a larger body goes to `path`
// as soon as it passes the buffer, and the result is then empty, as it is when the file is
// complete already. When the transfer fails, what arrived is written to `path` as download_to_file
// would have, so the next attempt continues it. `side` runs in the transfer's job, as it says.
asio::awaitable<TransferResult<std::optional<std::string>>> download_to_file_or_memory(
    http::HttpClient& client, std::string url, std::filesystem::path path, ExpectedSize expected, bool expect_zstd,
    const TransferContext& context, TransferSideWork side = {});

// The same transfer into memory, for a body that is small by its expected size (a chunk): the whole
// body is fetched every time (there is nothing to resume), with the same progress reports, checks and
// errors (no Io error: nothing touches the disk). Returns the body, in `storage` when given (a buffer
// of an earlier body, reused with its capacity).
asio::awaitable<TransferResult<std::string>> download_to_memory(http::HttpClient& client, std::string url,
                                                               ExpectedSize expected, bool expect_zstd,
                                                               const TransferContext& context,
                                                               std::string storage = {});

}  // namespace launcher
