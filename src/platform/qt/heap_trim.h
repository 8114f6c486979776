#pragma once

#include <cstdint>

namespace tevano {

// What the allocator keeps of freed memory, and giving it back to the system.
//
// glibc's malloc keeps what is freed in its arenas for the next allocation, and returns it only
// from the top of an arena: after a big programme is replaced by a small one (a list model, the
// programme's values, the database client's documents, many of them made on the client's own
// threads), tens of megabytes stay resident though nothing uses them. Elsewhere the heap gives
// back on its own, and both calls do nothing.
struct HeapTrim {
  // Bytes that lie free in the allocator's arenas (whether their pages are still resident or
  // not); 0 where this cannot be told.
  static std::uint64_t freeBytes();
  // Gives the free pages back when more than `threshold` bytes lie free; whether it did.
  static bool giveBackOver(std::uint64_t threshold);
  // Keeps the allocator's trim and mapping thresholds at their defaults. glibc raises both each
  // time a large mapped block is freed (up to 32 and 64 MB), and a thread's arena gives its top
  // back only beyond the trim threshold, which no trim call lowers: after a big programme the
  // database client's threads kept 4-7 MB each. Called once, at start.
  static void keepThresholdsFixed();
};

}  // namespace tevano
