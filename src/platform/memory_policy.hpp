#pragma once
// How the process's allocator is set up.
namespace launcher::platform {

// The most allocator arenas the process keeps.
inline constexpr int kAllocatorArenas = 4;

// Limits the allocator to kAllocatorArenas arenas for the whole process. Call once at start, before
// threads are made.
//
// Why: the blocking pool has dozens of threads, and by default glibc gives each thread that
// allocates an arena of its own (up to eight per processor). A freed transfer buffer or zstd window
// stays in the arena of the thread that last used it, so the process's memory grew with the number
// of pool threads that ever ran a transfer or an unpacking (about 170 MB for a 2 GiB download)
// instead of with the transfers running at once. With a few shared arenas freed blocks are reused.
// (Returning large blocks to the system instead, with a fixed mmap threshold, cost three times the
// processor time in the download benchmark.)
void limit_allocator_arenas();

}  // namespace launcher::platform
