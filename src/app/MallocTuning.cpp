#include "app/MallocTuning.h"

#include <cstdlib>  // Defines __GLIBC__ on glibc.

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolly::mallocTuning {

void applyAtStart() {
#if defined(__GLIBC__)
  // glibc gives threads up to eight arenas per core, each keeping its own
  // free blocks and spare top; each camera adds a demux and a decode thread,
  // so memory grew with the threads rather than with what is in use. The
  // hub's allocation rate (packets and chunks, a few hundred a second per
  // camera) is far too low for two arenas to contend.
  mallopt(M_ARENA_MAX, 2);
  // A fixed threshold: blocks of 256 KiB and more are mapped alone and go
  // back to the system when freed. glibc's moving threshold would otherwise
  // rise to the 4 MB model file read at start, after which blocks that size
  // stay in the heap, whose spare top is kept up to twice that.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

void releaseStartupMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tolly::mallocTuning
