/*
 * Fixes three glibc malloc settings; mallopt's results are dropped, so a refused setting goes
 * unreported.
 */
#include "platform/memory_policy.hpp"

#include <malloc.h>

namespace launcher::platform {

void set_up_allocator() {
  (void)mallopt(M_ARENA_MAX, kAllocatorArenas);
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingFrom));
  (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(kArenaTrimFrom));
}

}  // namespace launcher::platform
