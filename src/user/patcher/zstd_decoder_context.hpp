#pragma once
// zstd decompression contexts, reused per thread: a context takes longer to make than a small file
// takes to unpack. A context that grew large (a frame with a wide window) is freed rather than kept,
// so a thread holds at most a small spare.
#include <memory>

struct ZSTD_DCtx_s;

namespace launcher {

struct ZstdContextRelease {
  // Keeps the context as this thread's spare when it has none and the context is small, else frees it.
  void operator()(ZSTD_DCtx_s* ctx) const;
};

using ZstdDecoderContext = std::unique_ptr<ZSTD_DCtx_s, ZstdContextRelease>;

// This thread's spare context, reset to a new one's state, or a new context (empty when zstd cannot
// allocate one).
ZstdDecoderContext take_zstd_decoder_context();

}  // namespace launcher
