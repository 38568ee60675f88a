#include "platform/memory_policy.hpp"

#include <malloc.h>

namespace launcher::platform {

void limit_allocator_arenas() { (void)mallopt(M_ARENA_MAX, kAllocatorArenas); }

}  // namespace launcher::platform
