#include "user/patcher/chunk_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace launcher {
namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

// A chunk's memory is charged the room of the buffer it holds, not the size of the chunk: a buffer
// kept from a larger chunk is used only while the allowance has room for all of it, else a fresh one
// with room for the chunk up to the next power of two is.
TEST(ChunkMemory, IsChargedTheRoomOfItsBuffer) {
  struct Case {
    const char* name;
    uint64_t kept_room;  // the room of the buffer on the shelf (0: none)
    std::optional<uint64_t> allowance;  // none: no bound
    uint64_t bytes;
    bool granted;
    bool kept_one_used;  // the chunk holds the kept buffer itself
  } cases[] = {
      {"nothing kept", 0, 1 * kMiB, 100 * kKiB, true, false},
      {"a larger buffer kept, room for it", 4 * kMiB, 8 * kMiB, 100 * kKiB, true, true},
      {"a larger buffer kept, room for the chunk only", 4 * kMiB, 1 * kMiB, 100 * kKiB, true, false},
      {"a smaller buffer kept", 10 * kKiB, 1 * kMiB, 100 * kKiB, true, false},
      {"no room for the chunk", 4 * kMiB, 50 * kKiB, 100 * kKiB, false, false},
      {"no bound", 4 * kMiB, std::nullopt, 100 * kKiB, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferShelf<std::string> buffers;
    std::string kept;
    kept.reserve(c.kept_room);
    const char* kept_data = kept.data();
    buffers.give(std::move(kept));
    auto allowance = c.allowance ? MemoryAllowance::make(*c.allowance) : nullptr;

    ChunkMemory memory = take_chunk_memory(allowance.get(), c.bytes, buffers);
    ASSERT_EQ(memory.granted, c.granted);
    if (c.granted) {
      EXPECT_GE(memory.buffer.capacity(), c.bytes);
      if (allowance) {
        EXPECT_EQ(allowance->taken(), memory.buffer.capacity());
      }
      EXPECT_EQ(memory.buffer.data() == kept_data, c.kept_one_used);
      // A fresh buffer wastes less than the chunk's own size.
      if (!c.kept_one_used) {
        EXPECT_LT(memory.buffer.capacity(), 2 * c.bytes);
      }
    } else {
      EXPECT_EQ(allowance->taken(), 0u);
    }
    give_back(memory, buffers);
    if (allowance) {
      EXPECT_EQ(allowance->taken(), 0u);
    }
  }
}

}  // namespace
}  // namespace launcher
