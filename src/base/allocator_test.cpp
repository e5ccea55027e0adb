#include "base/allocator.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The allocator's arenas, as malloc_info reports them.
int arenas() {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return -1;
  (void)malloc_info(0, out);
  std::fclose(out);
  const std::string info(text, size);
  std::free(text);
  int n = 0;
  for (std::size_t at = info.find("<heap nr="); at != std::string::npos; at = info.find("<heap nr=", at + 1)) ++n;
  return n;
}

// Threads that allocate all at once, each holding its blocks until every one has its own:
// left alone, the allocator gives most of them an arena of their own.
void allocateTogether(int threads) {
  std::barrier together(threads);
  std::vector<std::jthread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&together] {
      std::vector<std::unique_ptr<char[]>> blocks;
      for (int i = 0; i < 64; ++i) blocks.push_back(std::make_unique<char[]>(1024));
      together.arrive_and_wait();
    });
  }
}

TEST(Allocator, ThreadsShareTwoArenas) {
  if (const char* set = std::getenv("MALLOC_ARENA_MAX"); set != nullptr && *set != '\0') {
    GTEST_SKIP() << "MALLOC_ARENA_MAX is set in the environment";
  }
  const int before = arenas();
  ASSERT_GT(before, 0);
  base::limitAllocatorArenas();
  allocateTogether(12);
  allocateTogether(12);
  // Arenas are never taken away: those made before the limit stay, and no new one is made
  // beyond two.
  EXPECT_LE(arenas(), std::max(before, 2));
}

}  // namespace
