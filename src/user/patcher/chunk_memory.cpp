#include "user/patcher/chunk_memory.hpp"

#include <utility>

namespace launcher {

namespace {

// Room for the whole form: a body that comes without its size then never grows the buffer past
// what it is charged.
std::string with_room(std::string buffer, uint64_t bytes) {
  buffer.reserve(static_cast<size_t>(bytes));
  return buffer;
}

}  // namespace

ChunkMemory take_chunk_memory(MemoryAllowance* allowance, uint64_t bytes, BufferShelf<std::string>& buffers) {
  ChunkMemory memory;
  memory.buffer = with_room(buffers.take(), bytes);
  if (allowance != nullptr) {
    memory.share = allowance->try_take(memory.buffer.capacity());
    if (!memory.share && memory.buffer.capacity() > bytes) {
      // Kept from a larger chunk: it stays kept, and the chunk tries a buffer of its own size.
      buffers.give(std::exchange(memory.buffer, with_room(std::string(), bytes)));
      memory.share = allowance->try_take(memory.buffer.capacity());
      if (!memory.share) return ChunkMemory{};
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
