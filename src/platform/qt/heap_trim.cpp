#include "platform/qt/heap_trim.h"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#include <malloc.h>
#define TEVANO_GLIBC_HEAP 1
#endif

namespace tevano {

std::uint64_t HeapTrim::freeBytes() {
#ifdef TEVANO_GLIBC_HEAP
  return static_cast<std::uint64_t>(::mallinfo2().fordblks);
#else
  return 0;
#endif
}

bool HeapTrim::giveBackOver(std::uint64_t threshold) {
#ifdef TEVANO_GLIBC_HEAP
  if (freeBytes() <= threshold) return false;
  // Also the free pages inside the arenas, not only their tops.
  ::malloc_trim(0);
  return true;
#else
  (void)threshold;
  return false;
#endif
}

void HeapTrim::keepThresholdsFixed() {
#ifdef TEVANO_GLIBC_HEAP
  // glibc's own defaults; setting them stops their adjustment.
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace tevano
