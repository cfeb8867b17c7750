// The records of pieces waiting for the join are a ring sized by the
// workers, never by the file: a ring that grew with the pieces would hold
// 200 bytes for every MiB, memory without a bound on a file big enough. No
// run of a test's size shows that in its resident memory, so this binary
// replaces the array allocations and keeps the largest one that may fail,
// the kind the loop makes for its ring's list of shares (each share lies in
// a worker's region, of a size fixed before the file is seen) and for its
// threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "app/parallel_loop.h"
#include "testing/plain_total.h"

namespace {
std::atomic<std::size_t> g_largest_nothrow_array{0};
}  // namespace

void* operator new[](std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  std::size_t seen = g_largest_nothrow_array.load();
  while (size > seen && !g_largest_nothrow_array.compare_exchange_weak(seen, size)) {
  }
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace notesum {
namespace {

// The largest array the shared loop asked for on `lines` (a multiple of 4) lines of "1/4"
// in pieces of 4 bytes: a piece a line.
std::size_t LargestArrayFor(int lines) {
  std::string bytes;
  for (int i = 0; i < lines; ++i) bytes += "1/4\n";
  g_largest_nothrow_array = 0;
  const std::string outcome = testing_support::LoopOutcome(bytes, lines, 4);
  EXPECT_EQ(outcome, std::to_string(lines / 4) + " 1");
  return g_largest_nothrow_array.load();
}

TEST(ParallelRingTest, TheRingDoesNotGrowWithTheFile) {
  if (UsableCpus() < 2) GTEST_SKIP() << "one CPU: the pieces never run";
  const std::size_t small = LargestArrayFor(2000);
  ASSERT_GT(small, 0U) << "the premise: the loop asks for its ring";
  EXPECT_EQ(LargestArrayFor(16000), small);
}

}  // namespace
}  // namespace notesum
