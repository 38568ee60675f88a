#pragma once
// Advice to the system about memory the program is about to fill.
#include <cstddef>

namespace launcher {

// Asks for large pages behind the whole 2 MiB pages within [data, data + size): a buffer of many
// megabytes that is filled page after page then takes a few faults instead of thousands (on a
// virtual machine each costs dearly). Only advice: nothing changes where the system gives none.
void advise_huge_pages(void* data, size_t size);

}  // namespace launcher
