#include "meshd/node/heap_release.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace meshd::node {
namespace {

long long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Handler threads that each build and free many blocks below the mapping
// threshold, with small blocks still live between them (as cached answers and
// connection buffers are), leave the freed pages in their arenas: the release
// hands them back to the system.
TEST(HeapRelease, FreedArenaPagesGoBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's arenas";
#endif
  boundProcessHeap();
  constexpr std::size_t kBlock = 32 * 1024;
  constexpr std::size_t kPerThread = std::size_t{32} << 20;
  constexpr int kThreads = 4;
  static_assert(kBlock < kHeapMmapThreshold);
  constexpr std::size_t kBlocks = kPerThread / kBlock;
  constexpr std::size_t kPinEvery = 16;
  std::vector<std::vector<void*>> pinned(kThreads);
  const long long base = residentBytes();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pinned, t] {
      std::vector<void*> blocks;
      blocks.reserve(kBlocks);
      pinned[t].reserve(kBlocks / kPinEvery);
      for (std::size_t n = 0; n < kBlocks; ++n) {
        blocks.push_back(std::malloc(kBlock));
        std::memset(blocks.back(), 1, kBlock);
        if (n % kPinEvery == kPinEvery - 1) pinned[t].push_back(std::malloc(64));
      }
      for (void* b : blocks) std::free(b);
    });
  }
  for (auto& th : threads) th.join();

  releaseFreeHeap();
  const long long after = residentBytes();
  for (const auto& ps : pinned)
    for (void* p : ps) std::free(p);
  // What stays resident of the freed blocks: the live small ones' pages, not
  // the freed ones'.
  EXPECT_LT(after - base, static_cast<long long>(kThreads * kPerThread) / 4)
      << "resident at the start " << base << ", after the release " << after;
}

}  // namespace
}  // namespace meshd::node
