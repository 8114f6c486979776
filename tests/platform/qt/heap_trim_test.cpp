#include "platform/qt/heap_trim.h"

#include <gtest/gtest.h>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace tevano::testing {
namespace {

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
std::uint64_t residentBytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<std::uint64_t>(resident) * 4096;
}

// A big list freed while small things made between its parts still live: glibc keeps the
// freed blocks resident (only an arena's top goes back by itself) until it is asked.
TEST(HeapTrimTest, FreedMemoryInsideTheHeapGoesBackWhenAsked) {
  constexpr std::size_t kBlock = 16 * 1024;  // below the size glibc maps on its own
  constexpr std::size_t kBlocks = 4096;      // 64 MB
  std::vector<std::unique_ptr<char[]>> blocks;
  std::vector<std::unique_ptr<char[]>> keepers;
  blocks.reserve(kBlocks);
  keepers.reserve(kBlocks);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[kBlock]);
    for (std::size_t k = 0; k < kBlock; k += 4096) blocks.back()[k] = 1;  // resident
    keepers.emplace_back(new char[64]);  // holds the block's place: no freeing into the top
  }
  blocks.clear();

  ASSERT_GT(HeapTrim::freeBytes(), 48u << 20);
  const auto before = residentBytes();
  EXPECT_FALSE(HeapTrim::giveBackOver(HeapTrim::freeBytes() + 1));  // not over: left alone
  EXPECT_TRUE(HeapTrim::giveBackOver(16u << 20));
  EXPECT_LT(residentBytes() + (32u << 20), before)
      << "resident before " << (before >> 20) << " MB, after " << (residentBytes() >> 20) << " MB";
}
#else
TEST(HeapTrimTest, AHeapThatGivesBackByItselfIsLeftAlone) {
  EXPECT_EQ(HeapTrim::freeBytes(), 0u);
  EXPECT_FALSE(HeapTrim::giveBackOver(0));
}
#endif

}  // namespace
}  // namespace tevano::testing
