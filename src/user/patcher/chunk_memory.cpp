#include "user/patcher/chunk_memory.hpp"

#include <utility>

namespace launcher {

namespace {

// A buffer of exactly `bytes`: a kept buffer made larger would take twice its room instead (a
// string that grows doubles), and a body that comes without its size never grows this one.
std::string fresh_buffer(uint64_t bytes) {
  std::string buffer;
  buffer.reserve(static_cast<size_t>(bytes));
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
    if (!memory.share && memory.buffer.capacity() > bytes) {
      // Kept from a larger chunk: it stays kept, and the chunk tries a buffer of its own size.
      buffers.give(std::exchange(memory.buffer, fresh_buffer(bytes)));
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
