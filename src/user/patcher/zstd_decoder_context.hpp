#pragma once
// zstd decompression contexts, reused: a context takes longer to make than a small file takes to
// unpack. The spares are shared by all threads and bounded in number and in bytes, so a large pool
// of threads that take turns at unpacking keeps no more than a few (a context that grew large, from
// a frame with a wide window, is freed rather than kept).
#include <memory>

struct ZSTD_DCtx_s;

namespace launcher {

struct ZstdContextRelease {
  // Keeps the context as a spare while there is room for it, else frees it.
  void operator()(ZSTD_DCtx_s* ctx) const;
};

using ZstdDecoderContext = std::unique_ptr<ZSTD_DCtx_s, ZstdContextRelease>;

// A spare context, reset to a new one's state, or a new context (empty when zstd cannot allocate
// one). Safe from any thread.
ZstdDecoderContext take_zstd_decoder_context();

}  // namespace launcher
