#pragma once
// How the process's allocator is set up.
#include <cstddef>

namespace launcher::platform {

// The most allocator arenas the process keeps.
inline constexpr int kAllocatorArenas = 4;
// Blocks from this size up get memory of their own from the system and give it back when freed.
inline constexpr size_t kOwnMappingFrom = size_t{2} << 20;
// Free memory at the top of an arena beyond this goes back to the system.
inline constexpr size_t kArenaTrimFrom = size_t{8} << 20;

// Sets up the allocator for the whole process. Call once at start, before threads are made.
//
// Why: the blocking pool has dozens of threads, and by default glibc gives each thread that
// allocates an arena of its own (up to eight per processor). A freed transfer buffer or zstd window
// stays in the arena of the thread that last used it, so the process's memory grew with the number
// of pool threads that ever ran a transfer or an unpacking (about 170 MB for a 2 GiB download)
// instead of with the transfers running at once. With a few shared arenas freed blocks are reused.
//
// glibc also raises its threshold for memory of a block's own each time such a block is freed, so
// after the first large file every zstd window (2 MiB and more) was made in the arenas, where the
// holes that windows of different sizes leave stayed with the process: 12 downloads at once peaked
// at 95–100 MiB where the blocks in use were 50 MiB. A fixed threshold above the transfer buffers
// (1 MiB) gives windows their own memory (80–85 MiB), and the trim threshold that a fixed one would
// lower to 128 KiB is kept high, so that the arenas are not shrunk and grown again for every small
// file (that cost 15 % more processor time for 20,000 small files). (A threshold below the transfer
// buffers, which are made for every file, cost three times the processor time.)
void set_up_allocator();

}  // namespace launcher::platform
