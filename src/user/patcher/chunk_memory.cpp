#include "user/patcher/chunk_memory.hpp"

#include <algorithm>
#include <bit>
#include <utility>

namespace launcher {

namespace {

// The room of a fresh buffer for a form of `bytes`: the next power of two (64 KiB at least), so that
// kept buffers fit the forms of most chunks after them and are seldom made again.
uint64_t room_for(uint64_t bytes) { return std::bit_ceil(std::max<uint64_t>(bytes, uint64_t{64} << 10)); }

std::string fresh_buffer(uint64_t bytes) {
  std::string buffer;
  buffer.reserve(static_cast<size_t>(room_for(bytes)));
  return buffer;
}

}  // namespace

ChunkMemory take_chunk_memory(MemoryAllowance* allowance, uint64_t bytes, BufferShelf<std::string>& buffers) {
  ChunkMemory memory;
  memory.buffer = buffers.take();
  // A kept buffer too small for the form goes.
  if (memory.buffer.capacity() < bytes) memory.buffer = fresh_buffer(bytes);
  if (allowance != nullptr) {
    memory.share = allowance->try_take(memory.buffer.capacity());
    if (!memory.share && memory.buffer.capacity() > room_for(bytes)) {
      // Kept from a larger chunk: it goes, and the chunk tries a buffer of its own room.
      memory.buffer = fresh_buffer(bytes);
      memory.share = allowance->try_take(memory.buffer.capacity());
    }
    if (!memory.share) {
      buffers.give(std::move(memory.buffer));
      return ChunkMemory{};
    }
  }
  memory.granted = true;
  return memory;
}

void give_back(ChunkMemory& memory, BufferShelf<std::string>& buffers) {
  buffers.give(std::exchange(memory.buffer, std::string()));
  memory = ChunkMemory{};
}

}  // namespace launcher
