/*
 * Wraps an incremental BLAKE3 hasher that is ready from construction on and takes bytes in call
 * order.
 */
#include "shared/blake3_stream.hpp"

#include <blake3.h>

#include "shared/digest_text.hpp"

namespace launcher {

struct Blake3Stream::State {
  blake3_hasher hasher;
};

Blake3Stream::Blake3Stream() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }

// Defined here because unique_ptr can delete State only where it is a complete type.
Blake3Stream::~Blake3Stream() = default;

void Blake3Stream::update(std::string_view bytes) { blake3_hasher_update(&state_->hasher, bytes.data(), bytes.size()); }

std::string Blake3Stream::hex() const {
  unsigned char out[BLAKE3_OUT_LEN];
  // Finalizing leaves the hasher unchanged.
  blake3_hasher_finalize(&state_->hasher, out, sizeof out);
  return to_hex_lower(out, sizeof out);
}

}  // namespace launcher
