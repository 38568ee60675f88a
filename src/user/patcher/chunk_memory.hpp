#pragma once
// The memory one chunk's compressed form takes while it is fetched and waits for its unpacking: a
// buffer with room for the whole form, and the share of the run's allowance that room takes. A
// buffer from the shelf may have far more room than the form (it held a larger chunk): that room is
// what it holds, so that is what it is charged.
#include <cstdint>
#include <optional>
#include <string>

#include "user/patcher/buffer_shelf.hpp"
#include "user/patcher/memory_allowance.hpp"

namespace launcher {

struct ChunkMemory {
  bool granted = false;  // the form may be held in memory, in `buffer`
  std::optional<MemoryAllowance::Share> share;  // none where the run sets no bound
  std::string buffer;  // room for `bytes` at least; at most its share
};

// Memory for a form of at most `bytes`: a buffer from `buffers` with its room charged, else (it is
// too small for the form, or the allowance has no room for a larger one) a fresh one with room for
// the form up to the next power of two, else not granted (the chunk is then taken through a file).
// `allowance` may be null: no bound.
ChunkMemory take_chunk_memory(MemoryAllowance* allowance, uint64_t bytes, BufferShelf<std::string>& buffers);

// Gives the buffer back to `buffers` and the share back to its allowance.
void give_back(ChunkMemory& memory, BufferShelf<std::string>& buffers);

}  // namespace launcher
