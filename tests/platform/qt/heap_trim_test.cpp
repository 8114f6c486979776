#include "platform/qt/heap_trim.h"

#include <gtest/gtest.h>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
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

// A thread's arena gives back its top when what lies there passes the trim threshold. glibc
// raises that threshold when a large mapped block is freed; kept fixed, what a thread freed goes
// back at once, as the database client's threads free a big programme's documents.
TEST(HeapTrimTest, AThreadsFreedMemoryGoesBackWithTheThresholdsKeptFixed) {
  HeapTrim::keepThresholdsFixed();
  {
    // Would raise the thresholds to 8 and 16 MB.
    std::unique_ptr<char[]> big(new char[8u << 20]);
    for (std::size_t k = 0; k < (8u << 20); k += 4096) big[k] = 1;
  }
  const auto before = residentBytes();
  std::uint64_t held = 0;
  std::thread([&held] {
    constexpr std::size_t kBlock = 4096;
    constexpr std::size_t kBlocks = 2560;  // 10 MB, in the thread's own arena
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.reserve(kBlocks);
    for (std::size_t i = 0; i < kBlocks; ++i) {
      blocks.emplace_back(new char[kBlock]);
      blocks.back()[0] = 1;
    }
    held = residentBytes();
    while (!blocks.empty()) blocks.pop_back();  // from the top down
  }).join();
  ASSERT_GT(held, before + (8u << 20));
  EXPECT_LT(residentBytes(), before + (2u << 20))
      << "resident before " << (before >> 20) << " MB, while held " << (held >> 20)
      << " MB, after " << (residentBytes() >> 20) << " MB";
}
#else
TEST(HeapTrimTest, AHeapThatGivesBackByItselfIsLeftAlone) {
  HeapTrim::keepThresholdsFixed();
  EXPECT_EQ(HeapTrim::freeBytes(), 0u);
  EXPECT_FALSE(HeapTrim::giveBackOver(0));
}
#endif

}  // namespace
}  // namespace tevano::testing
