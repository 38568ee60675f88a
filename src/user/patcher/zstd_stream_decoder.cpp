#include "user/patcher/zstd_stream_decoder.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <utility>

#include <fmt/format.h>

#include "user/patcher/zstd_decompress.hpp"

namespace launcher {

namespace {

TransferError setup_error(std::string_view name) {
  return transfer_error(TransferErrorKind::DecoderSetup, fmt::format("Ошибка инициализации Zstd декодера: {}", name));
}

}  // namespace

ZstdStreamDecoder::ZstdStreamDecoder(ZstdDecoderContext ctx, std::optional<uint64_t> max_output)
    : ctx_(std::move(ctx)), max_output_(max_output), out_buffer_(ZSTD_DStreamOutSize()) {}

ZstdStreamDecoder::ZstdStreamDecoder(ZstdStreamDecoder&&) noexcept = default;
ZstdStreamDecoder& ZstdStreamDecoder::operator=(ZstdStreamDecoder&&) noexcept = default;
ZstdStreamDecoder::~ZstdStreamDecoder() = default;

TransferResult<ZstdStreamDecoder> ZstdStreamDecoder::create(std::optional<uint64_t> max_output) {
  ZstdDecoderContext ctx = take_zstd_decoder_context();
  if (!ctx) return setup_error(ZSTD_getErrorString(ZSTD_error_memory_allocation));
  for (size_t rc : {ZSTD_initDStream(ctx.get()), ZSTD_DCtx_loadDictionary(ctx.get(), nullptr, 0)}) {
    if (ZSTD_isError(rc)) return setup_error(ZSTD_getErrorName(rc));
  }
  return ZstdStreamDecoder(std::move(ctx), max_output);
}

TransferStatus ZstdStreamDecoder::feed(std::string_view input, const Sink& sink) {
  if (!input.empty()) any_input_ = true;
  ZSTD_inBuffer source{input.data(), input.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{out_buffer_.data(), out_buffer_.size(), 0};
    const size_t read_before = source.pos;
    size_t rc = ZSTD_decompressStream(ctx_.get(), &out, &source);
    if (ZSTD_isError(rc)) return transfer_error(TransferErrorKind::BadZstd, zstd_error_text(ZSTD_getErrorName(rc)));
    // A call that neither read nor wrote (the one after a frame that ended exactly as the output
    // buffer filled) answers with the header size of a next frame: it says nothing about this one.
    if (source.pos != read_before || out.pos > 0) last_ = rc;
    if (out.pos > 0) {
      if (max_output_ && out.pos > *max_output_ - produced_) {
        return transfer_error(
            TransferErrorKind::BadZstd,
            zstd_error_text(fmt::format("распакованные данные больше ожидаемых {} байт", *max_output_)));
      }
      produced_ += out.pos;
      if (TransferStatus taken = sink(std::string_view(out_buffer_.data(), out.pos)); !taken.ok()) return taken;
    }
    // A full output buffer may leave decoded bytes inside the decoder: call again.
    if (source.pos == source.size && out.pos < out.size) return {};
  }
}

TransferStatus ZstdStreamDecoder::finish() const {
  if (any_input_ && last_ != 0) return transfer_error(TransferErrorKind::BadZstd, zstd_error_text("incomplete frame"));
  return {};
}

}  // namespace launcher
