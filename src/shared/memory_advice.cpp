/*
 * Shrinks a buffer to the whole 2 MiB pages inside it and passes that range to madvise, whose
 * result is ignored because the buffer works either way.
 */
#include "shared/memory_advice.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace launcher {

void advise_huge_pages(void* data, size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  if (data == nullptr || size < 2 * kHugePage) return;
  // 5 MiB starting at 0x300000 give the range 0x400000 to 0x800000.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace launcher
