#include "user/patcher/zstd_decoder_context.hpp"

#include <zstd.h>

#include <mutex>
#include <vector>

namespace launcher {
namespace {

// What the spares may hold: a context with a window buffer is a few MiB, one that only ever
// unpacked frames in one step a few hundred KiB.
constexpr size_t kLargestSpare = size_t{4} << 20;
constexpr size_t kMostSpares = 16;
constexpr size_t kSpareBytes = size_t{8} << 20;

class Spares {
 public:
  ZSTD_DCtx* take() {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return nullptr;
    ZSTD_DCtx* ctx = kept_.back();
    kept_.pop_back();
    bytes_ -= ZSTD_sizeof_DCtx(ctx);
    return ctx;
  }

  // Whether `ctx` was kept (else the caller frees it).
  bool keep(ZSTD_DCtx* ctx) {
    const size_t size = ZSTD_sizeof_DCtx(ctx);
    if (size > kLargestSpare || ZSTD_isError(ZSTD_DCtx_reset(ctx, ZSTD_reset_session_and_parameters))) return false;
    std::lock_guard lock(mutex_);
    if (kept_.size() >= kMostSpares || bytes_ + size > kSpareBytes) return false;
    kept_.push_back(ctx);
    bytes_ += size;
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<ZSTD_DCtx*> kept_;
  size_t bytes_ = 0;
};

Spares& spares() {
  static auto* kept = new Spares;  // never destroyed: files may be unpacked during exit
  return *kept;
}

}  // namespace

void ZstdContextRelease::operator()(ZSTD_DCtx_s* ctx) const {
  if (ctx == nullptr || spares().keep(ctx)) return;
  ZSTD_freeDCtx(ctx);
}

ZstdDecoderContext take_zstd_decoder_context() {
  if (ZSTD_DCtx* spare = spares().take()) return ZstdDecoderContext(spare);
  return ZstdDecoderContext(ZSTD_createDCtx());
}

}  // namespace launcher
