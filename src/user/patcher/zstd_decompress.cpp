/*
 * Turns zstd data from a file or from memory into a file, a string or a caller's sink, and offers
 * the same work as jobs on the blocking pool. The magic is checked first, then a ZstdStreamDecoder
 * is fed and finished; frames that state their sizes can skip the stream for a string result. File
 * output goes through unpack_into_file, which lends its unpacker a create and a write step and
 * relies on create having succeeded before any write and before a successful return. Jobs turn
 * exceptions into Thread errors.
 */
#include "user/patcher/zstd_decompress.hpp"

#include <zstd.h>

#include <exception>
#include <limits>
#include <memory>
#include <stop_token>
#include <vector>

#include <fmt/format.h>

#include "platform/buffered_writer.hpp"
#include "platform/file_io.hpp"
#include "user/runtime/blocking_call.hpp"
#include "user/patcher/zstd_decoder_context.hpp"
#include "user/patcher/zstd_magic.hpp"
#include "user/patcher/zstd_stream_decoder.hpp"

namespace launcher {

namespace {

// The output goes through a writer of this capacity (larger pieces are written as they are).
constexpr size_t kWriteBufferSize = 8 * 1024;

TransferError io_error(std::string text) { return transfer_error(TransferErrorKind::Io, std::move(text)); }

std::string display(const std::filesystem::path& path) { return path.string(); }

}  // namespace

std::string create_failed_text(const std::filesystem::path& path, std::string_view error) {
  return fmt::format("Ошибка создания {}: {}", display(path), error);
}

std::string zstd_error_text(std::string_view error) { return fmt::format("Ошибка распаковки Zstd: {}", error); }

std::string not_zstd_text(uint64_t size) {
  return fmt::format("файл не является zstd ({} байт, загрузите заново)", size);
}

TransferStatus unpack_zstd_file(const std::filesystem::path& input, std::optional<uint64_t> max_output,
                                const std::function<TransferStatus()>& start, const ZstdStreamDecoder::Sink& sink) {
  // The order matters: magic, seek back, decoder, and only then `start`. decompress_zstd_file
  // passes its truncating create step as `start`, so an input that is not zstd, or a decoder that
  // fails to set up, leaves an existing output untouched.
  auto in = platform::File::open(input, platform::File::Mode::Read);
  if (!in) return io_error(fmt::format("Ошибка открытия {}: {}", display(input), in.error()));

  char head[4];
  auto head_read = in->read(head, sizeof head);
  if (!head_read) return io_error(fmt::format("Ошибка чтения {}: {}", display(input), head_read.error()));
  // Only the bytes actually read are compared, so a 3-byte file fails the length test in
  // is_zstd_magic and is reported as NotZstd. If the size lookup then fails, the message says 0
  // bytes.
  if (!is_zstd_magic(std::string_view(head, *head_read))) {
    auto size = platform::file_size(input);
    return transfer_error(TransferErrorKind::NotZstd, not_zstd_text(size ? *size : 0));
  }
  // The decoder needs the whole frame including its magic, and the check above has already
  // consumed those four bytes.
  if (Status s = in->seek_to_start(); !s.ok()) {
    return io_error(fmt::format("Ошибка чтения {}: {}", display(input), s.error()));
  }

  auto decoder = ZstdStreamDecoder::create(max_output);
  if (!decoder.ok()) return std::move(decoder).error();
  if (start) {
    if (TransferStatus started = start(); !started.ok()) return started;
  }

  std::vector<char> in_buffer(ZSTD_DStreamInSize());
  for (;;) {
    auto n = in->read(in_buffer.data(), in_buffer.size());
    if (!n) return io_error(zstd_error_text(n.error()));
    // A read of zero bytes is the end of the input. Whether that end falls inside a frame is
    // decided by finish() below, since feed accepts input that stops anywhere.
    if (*n == 0) break;
    if (TransferStatus s = decoder.value().feed(std::string_view(in_buffer.data(), *n), sink); !s.ok()) return s;
  }
  return decoder.value().finish();
}

// Walks the frames without unpacking them and adds up their stated sizes: two frames stating 10
// and 20 bytes give 30. Empty input, a damaged or cut frame, or one frame without a stated size
// gives nothing, which sends unpack_zstd_to_string to the streaming way.
std::optional<uint64_t> zstd_stated_plain_size(std::string_view input) {
  if (input.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!input.empty()) {
    const size_t frame = ZSTD_findFrameCompressedSize(input.data(), input.size());
    // A frame length of zero would keep the loop from advancing, and one beyond the input would
    // break remove_prefix.
    if (ZSTD_isError(frame) || frame == 0 || frame > input.size()) return std::nullopt;
    const unsigned long long content = ZSTD_getFrameContentSize(input.data(), input.size());
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
    // Sizes come from the input and may be huge; comparing with the room left avoids wrapping the
    // sum to a small total.
    if (content > std::numeric_limits<uint64_t>::max() - total) return std::nullopt;
    total += content;
    input.remove_prefix(frame);
  }
  return total;
}

bool unpack_zstd_in_one_step(std::string_view input, char* plain, size_t size) {
  ZstdDecoderContext ctx = take_zstd_decoder_context();
  if (!ctx) return false;
  const size_t rc = ZSTD_decompressDCtx(ctx.get(), plain, size, input.data(), input.size());
  // ZSTD_decompressDCtx unpacks all frames in a row and returns the bytes written. Fewer than
  // `size` would leave the end of `plain` unfilled, so only an exact match counts as success.
  return !ZSTD_isError(rc) && rc == size;
}

TransferStatus unpack_zstd_bytes(std::string_view input, std::optional<uint64_t> max_output,
                                 const ZstdStreamDecoder::Sink& sink) {
  // is_zstd_magic wants exactly four bytes, so the length is tested first and then only the prefix
  // is passed.
  if (input.size() < kZstdFrameMagic.size() || !is_zstd_magic(input.substr(0, kZstdFrameMagic.size()))) {
    return transfer_error(TransferErrorKind::NotZstd, not_zstd_text(input.size()));
  }
  auto decoder = ZstdStreamDecoder::create(max_output);
  if (!decoder.ok()) return std::move(decoder).error();
  if (TransferStatus s = decoder.value().feed(input, sink); !s.ok()) return s;
  return decoder.value().finish();
}

namespace {

// Unpacks through `unpack` (which calls `create` once the input proved to be zstd, then `write` with
// each plain piece) into `output`, made only then.
template <class Unpack>
TransferStatus unpack_into_file(const std::filesystem::path& output, uint32_t bits, const Unpack& unpack) {
  // Declared before the writer, so that on an early return the writer built on this file is
  // destroyed first.
  platform::File out;
  std::optional<platform::BufferedWriter> writer;
  auto create = [&]() -> TransferStatus {
    auto opened = platform::File::open(output, platform::File::Mode::CreateTruncate, bits);
    if (!opened) return write_failure(create_failed_text(output, opened.error()), opened);
    out = std::move(opened).value();
    writer.emplace(out, kWriteBufferSize);
    return {};
  };
  auto write = [&writer](std::string_view plain) -> TransferStatus {
    // The writer exists only after create has succeeded; an unpacker that writes earlier would
    // dereference an empty optional. The flush below needs it too, even when there were no plain
    // bytes.
    if (Status s = writer->write(plain); !s.ok()) return write_failure(zstd_error_text(s.error()), s);
    return {};
  };
  if (TransferStatus unpacked = unpack(create, write); !unpacked.ok()) return unpacked;

  // The tail in the writer's buffer is part of the content: a failure to write it fails the call.
  if (Status s = writer->flush(); !s.ok()) return write_failure(zstd_error_text(s.error()), s);
  // Closed explicitly so that an error reported at closing fails the call instead of being lost in
  // a destructor.
  if (Status s = out.close(); !s.ok()) return write_failure(zstd_error_text(s.error()), s);
  return {};
}

TransferError unpack_thread_error(std::string_view failure) {
  return transfer_error(TransferErrorKind::Thread, fmt::format("Ошибка потока распаковки: {}", failure));
}

}  // namespace

TransferStatus run_unpack(const std::function<TransferStatus()>& unpack, const std::function<void()>& then,
                          const std::stop_token& stop) {
  try {
    TransferStatus unpacked = unpack();
    // An empty `then` is skipped because calling it would throw and turn a finished unpack into a
    // Thread error. A requested stop skips `then` too, but the result stays a success.
    if (unpacked.ok() && then && !stop.stop_requested()) then();
    return unpacked;
  } catch (const std::exception& e) {
    return unpack_thread_error(e.what());
  } catch (...) {
    return unpack_thread_error("unknown exception");
  }
}

asio::awaitable<TransferStatus> unpack_job(BlockingLane& lane, std::function<TransferStatus()> unpack,
                                           std::function<void()> then) {
  std::string failure;
  try {
    // The lambda captures by reference, which holds because both functions live in this
    // coroutine's frame while it waits. The stop token reaches only run_unpack, which looks at it
    // after unpacking, so an unpack that has begun is not cut short by cancellation.
    co_return co_await run_blocking(
        lane, [&unpack, &then](std::stop_token stop) { return run_unpack(unpack, then, stop); });
  } catch (const std::exception& e) {
    // Exceptions from the work are already handled in run_unpack; this covers those of
    // run_blocking itself, such as operation_aborted for work cancelled before it began.
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  co_return unpack_thread_error(failure);
}

TransferStatus decompress_zstd_file(const std::filesystem::path& input, const std::filesystem::path& output,
                                    std::optional<uint64_t> max_output, uint32_t bits) {
  // Here `create` serves as the `start` step, so the output exists before the first decoding call,
  // and a damaged frame can leave it empty or partly written.
  return unpack_into_file(output, bits, [&](const auto& create, const auto& write) {
    return unpack_zstd_file(input, max_output, create, write);
  });
}

TransferStatus unpack_zstd_to_string(std::string_view input, uint64_t max_output, std::string& plain) {
  plain.clear();
  // The stated size is held against the bound before any memory is taken. With 500 stated and
  // `max_output` 100 nothing is resized; the streaming way below runs and reports the passed
  // bound.
  if (auto stated = zstd_stated_plain_size(input); stated && *stated <= max_output) {
    plain.resize(static_cast<size_t>(*stated));
    if (unpack_zstd_in_one_step(input, plain.data(), plain.size())) return {};
    // Drops whatever the failed attempt left, since the sink below appends and would otherwise put
    // its pieces after those bytes.
    plain.clear();
  }
  return unpack_zstd_bytes(input, max_output, [&plain](std::string_view piece) -> TransferStatus {
    plain.append(piece);
    return {};
  });
}

TransferStatus decompress_zstd_bytes(std::string_view input, const std::filesystem::path& output,
                                     std::optional<uint64_t> max_output, uint32_t bits) {
  return unpack_into_file(output, bits, [&](const auto& create, const auto& write) -> TransferStatus {
    // The output is made only once the input proved to be zstd (unpack_zstd_bytes checks first).
    bool created = false;
    // Opens the output at the first plain piece, so a decoding error before any piece came out
    // leaves an existing file as it was.
    auto sink = [&](std::string_view plain) -> TransferStatus {
      if (!created) {
        if (TransferStatus s = create(); !s.ok()) return s;
        created = true;
      }
      return write(plain);
    };
    TransferStatus unpacked = unpack_zstd_bytes(input, max_output, sink);
    // The decoder calls the sink only for pieces with bytes in them, so a valid frame of zero
    // plain bytes gets here without a file. Creating it now gives an empty output and the writer
    // that unpack_into_file flushes.
    if (unpacked.ok() && !created) return create();  // empty content
    return unpacked;
  });
}

asio::awaitable<TransferStatus> decompress_file_job(BlockingLane& lane, std::filesystem::path compressed,
                                                    std::filesystem::path plain, std::optional<uint64_t> max_output,
                                                    std::function<void()> then,
                                                    std::shared_ptr<const TemporaryBits> bits) {
  // Not a coroutine itself: the lambda owns its captures and is moved into unpack_job's
  // std::function parameter outside any co_await expression, which keeps to run_blocking's rule on
  // temporaries.
  return unpack_job(
      lane, [compressed = std::move(compressed), plain = std::move(plain), max_output, bits = std::move(bits)] {
        return decompress_zstd_file(compressed, plain, max_output, bits ? bits->get() : platform::File::kDefaultBits);
      },
      std::move(then));
}

asio::awaitable<TransferStatus> decompress_bytes_job(BlockingLane& lane, std::string compressed,
                                                     std::filesystem::path plain, std::optional<uint64_t> max_output,
                                                     std::function<void()> then,
                                                     std::shared_ptr<const TemporaryBits> bits) {
  return unpack_job(
      lane, [compressed = std::move(compressed), plain = std::move(plain), max_output, bits = std::move(bits)] {
        // `compressed` is owned by the job, so the view passed on stays valid for the whole
        // unpack.
        return decompress_zstd_bytes(compressed, plain, max_output, bits ? bits->get() : platform::File::kDefaultBits);
      },
      std::move(then));
}

}  // namespace launcher
