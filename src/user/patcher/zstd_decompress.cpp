#include "user/patcher/zstd_decompress.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <exception>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "platform/buffered_writer.hpp"
#include "platform/file_io.hpp"
#include "user/runtime/blocking_call.hpp"
#include "user/patcher/zstd_magic.hpp"

namespace launcher {

namespace {

// The output goes through a writer of this capacity (larger pieces are written as they are).
constexpr size_t kWriteBufferSize = 8 * 1024;

struct DCtxFree {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

TransferError io_error(std::string text) { return transfer_error(TransferErrorKind::Io, std::move(text)); }

std::string display(const std::filesystem::path& path) { return path.string(); }

}  // namespace

std::string create_failed_text(const std::filesystem::path& path, std::string_view error) {
  return fmt::format("Ошибка создания {}: {}", display(path), error);
}

std::string zstd_error_text(std::string_view error) { return fmt::format("Ошибка распаковки Zstd: {}", error); }

TransferStatus decompress_zstd_file(const std::filesystem::path& input, const std::filesystem::path& output,
                                    std::optional<uint64_t> max_output) {
  auto in = platform::File::open(input, platform::File::Mode::Read);
  if (!in) return io_error(fmt::format("Ошибка открытия {}: {}", display(input), in.error()));

  char head[4];
  auto head_read = in->read(head, sizeof head);
  if (!head_read) return io_error(fmt::format("Ошибка чтения {}: {}", display(input), head_read.error()));
  if (!is_zstd_magic(std::string_view(head, *head_read))) {
    auto size = platform::file_size(input);
    return transfer_error(TransferErrorKind::NotZstd,
                          fmt::format("файл не является zstd ({} байт, загрузите заново)", size ? *size : 0));
  }
  if (Status s = in->seek_to_start(); !s.ok()) {
    return io_error(fmt::format("Ошибка чтения {}: {}", display(input), s.error()));
  }

  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) {
    return transfer_error(
        TransferErrorKind::DecoderSetup,
        fmt::format("Ошибка инициализации Zstd декодера: {}", ZSTD_getErrorString(ZSTD_error_memory_allocation)));
  }
  for (size_t rc : {ZSTD_initDStream(dctx.get()), ZSTD_DCtx_loadDictionary(dctx.get(), nullptr, 0)}) {
    if (ZSTD_isError(rc)) {
      return transfer_error(TransferErrorKind::DecoderSetup,
                            fmt::format("Ошибка инициализации Zstd декодера: {}", ZSTD_getErrorName(rc)));
    }
  }

  auto out = platform::File::open(output, platform::File::Mode::CreateTruncate);
  if (!out) return io_error(create_failed_text(output, out.error()));
  platform::BufferedWriter writer(*out, kWriteBufferSize);

  std::vector<char> in_buffer(ZSTD_DStreamInSize());
  std::vector<char> out_buffer(ZSTD_DStreamOutSize());
  uint64_t produced = 0;
  // What the last decoder call returned: 0 exactly when a frame was complete and fully flushed.
  size_t last = 0;
  bool any_input = false;

  // Decodes what `source` holds (nothing at the end of the input, to drain the decoder) and writes it.
  auto decode = [&](ZSTD_inBuffer& source) -> TransferStatus {
    for (;;) {
      ZSTD_outBuffer sink{out_buffer.data(), out_buffer.size(), 0};
      const size_t read_before = source.pos;
      size_t rc = ZSTD_decompressStream(dctx.get(), &sink, &source);
      if (ZSTD_isError(rc)) {
        return transfer_error(TransferErrorKind::BadZstd, zstd_error_text(ZSTD_getErrorName(rc)));
      }
      // A call that neither read nor wrote (the one after a frame that ended exactly as the output
      // buffer filled) answers with the header size of a next frame: it says nothing about this one.
      if (source.pos != read_before || sink.pos > 0) last = rc;
      if (sink.pos > 0) {
        if (max_output && sink.pos > *max_output - produced) {
          return transfer_error(
              TransferErrorKind::BadZstd,
              zstd_error_text(fmt::format("распакованные данные больше ожидаемых {} байт", *max_output)));
        }
        produced += sink.pos;
        if (Status s = writer.write(std::string_view(out_buffer.data(), sink.pos)); !s.ok()) {
          return io_error(zstd_error_text(s.error()));
        }
      }
      // A full output buffer may leave decoded bytes inside the decoder: call again.
      if (source.pos == source.size && sink.pos < sink.size) return {};
    }
  };

  for (;;) {
    auto n = in->read(in_buffer.data(), in_buffer.size());
    if (!n) return io_error(zstd_error_text(n.error()));
    if (*n == 0) break;
    any_input = true;
    ZSTD_inBuffer source{in_buffer.data(), *n, 0};
    if (TransferStatus s = decode(source); !s.ok()) return s;
  }
  if (any_input && last != 0) {
    return transfer_error(TransferErrorKind::BadZstd, zstd_error_text("incomplete frame"));
  }

  // The tail in the writer's buffer is part of the content: a failure to write it fails the call.
  if (Status s = writer.flush(); !s.ok()) return io_error(zstd_error_text(s.error()));
  if (Status s = out->close(); !s.ok()) return io_error(zstd_error_text(s.error()));
  return {};
}

asio::awaitable<TransferStatus> decompress_file_job(asio::thread_pool& pool, std::filesystem::path compressed,
                                                    std::filesystem::path plain, std::optional<uint64_t> max_output) {
  std::string failure;
  try {
    co_return co_await run_blocking(
        pool, [&compressed, &plain, max_output] { return decompress_zstd_file(compressed, plain, max_output); });
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  co_return transfer_error(TransferErrorKind::Thread, fmt::format("Ошибка потока распаковки: {}", failure));
}

}  // namespace launcher
