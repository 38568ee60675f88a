#include "user/patcher/zstd_decoder_context.hpp"

#include <zstd.h>

namespace launcher {
namespace {

// A spare bigger than this (its window buffers) is not kept.
constexpr size_t kLargestSpare = size_t{4} << 20;

struct Free {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

thread_local std::unique_ptr<ZSTD_DCtx, Free> spare;

}  // namespace

void ZstdContextRelease::operator()(ZSTD_DCtx_s* ctx) const {
  if (ctx == nullptr) return;
  if (!spare && ZSTD_sizeof_DCtx(ctx) <= kLargestSpare &&
      !ZSTD_isError(ZSTD_DCtx_reset(ctx, ZSTD_reset_session_and_parameters))) {
    spare.reset(ctx);
    return;
  }
  ZSTD_freeDCtx(ctx);
}

ZstdDecoderContext take_zstd_decoder_context() {
  if (spare) return ZstdDecoderContext(spare.release());
  return ZstdDecoderContext(ZSTD_createDCtx());
}

}  // namespace launcher
