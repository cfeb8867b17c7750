#include "app/worker_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

namespace notesum {
namespace {

constexpr std::size_t kRegion = WorkerMemory::kRegionBytes;

// What a thread saw of its memory as its work began.
struct Seen {
  std::uintptr_t place;
  std::uintptr_t stack;  // a local of the work's frame
  bool all_zero;
  std::size_t pages_absent;  // of the place and the stack's top, before any touch of its own
};

struct Probe {
  std::size_t place_bytes;
  std::mutex mutex;
  std::vector<Seen> seen;
};

void Look(void* place, void* arg) {
  auto& probe = *static_cast<Probe*>(arg);
  auto* const bytes = static_cast<unsigned char*>(place);
  volatile int local = 0;
  // Before reading a byte: which pages are not present.
  const std::size_t stack_top = WorkerMemory::kStackMadePresent;
  const std::size_t span = stack_top + probe.place_bytes;
  std::vector<unsigned char> present((span + WorkerMemory::kPageBytes - 1) /
                                     WorkerMemory::kPageBytes);
  std::size_t absent = present.size();
  if (mincore(bytes - stack_top, span, present.data()) == 0) {
    absent = static_cast<std::size_t>(std::count_if(present.begin(), present.end(),
                                                    [](unsigned char p) { return (p & 1) == 0; }));
  }
  const bool zero =
      std::all_of(bytes, bytes + probe.place_bytes, [](unsigned char b) { return b == 0; });
  std::fill(bytes, bytes + probe.place_bytes, 0xA5);  // all of it writable
  const std::lock_guard<std::mutex> lock(probe.mutex);
  probe.seen.push_back(Seen{.place = reinterpret_cast<std::uintptr_t>(place),
                            .stack = reinterpret_cast<std::uintptr_t>(&local),
                            .all_zero = zero,
                            .pages_absent = absent});
}

TEST(WorkerMemoryTest, EachThreadInARegionOfItsOwn) {
  // Places that end within a page, on a page's end, and the largest.
  for (const std::size_t place_bytes :
       {std::size_t{1}, std::size_t{300} << 10, WorkerMemory::kMaxPlaceBytes}) {
    for (const int count : {1, 2, 7}) {
      SCOPED_TRACE(testing::Message() << count << " threads, places of " << place_bytes);
      Probe probe;
      probe.place_bytes = place_bytes;
      WorkerMemory memory(count, place_bytes);
      ASSERT_EQ(memory.Start(Look, &probe), count);
      memory.Join();
      ASSERT_EQ(probe.seen.size(), static_cast<std::size_t>(count));
      std::set<std::uintptr_t> regions;
      for (const Seen& s : probe.seen) {
        const std::uintptr_t region = s.place / kRegion;
        // The stack below the place, both in one aligned region, which no
        // other thread has; a guard page below the stack.
        EXPECT_EQ(s.place % kRegion, WorkerMemory::kPageBytes + WorkerMemory::kStackBytes);
        EXPECT_EQ(s.stack / kRegion, region);
        EXPECT_LT(s.stack, s.place);
        EXPECT_GE(s.stack, s.place - WorkerMemory::kStackMadePresent);
        EXPECT_TRUE(regions.insert(region).second) << "two threads in one region";
        EXPECT_TRUE(s.all_zero);
        EXPECT_EQ(s.pages_absent, 0u) << "pages the thread would fault in as it works";
      }
      // One mapping: regions side by side.
      EXPECT_EQ(*regions.rbegin() - *regions.begin(), static_cast<std::uintptr_t>(count - 1));
    }
  }
}

TEST(WorkerMemoryTest, NoRoomNoThreads) {
  Probe probe;
  probe.place_bytes = 1;
  for (const int count : {0, -1}) {
    WorkerMemory memory(count, 1);
    EXPECT_EQ(memory.Start(Look, &probe), 0);
  }
  WorkerMemory too_big(2, WorkerMemory::kMaxPlaceBytes + 1);
  EXPECT_EQ(too_big.Start(Look, &probe), 0);
  EXPECT_TRUE(probe.seen.empty());
}

}  // namespace
}  // namespace notesum
