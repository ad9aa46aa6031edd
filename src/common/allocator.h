// The C library allocator's settings, the same for every command of the
// executable and for the benchmarks that measure its work.
#pragma once

#include <malloc.h>

namespace cv {

// Call first thing in main, before any thread starts.
inline void tuneAllocator() {
  // Few arenas, blocks of 256 KiB up mapped alone: a server's size follows what its threads hold, not their peaks.
  ::mallopt(M_ARENA_MAX, 4);
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

}  // namespace cv
