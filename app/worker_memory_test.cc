#include "app/worker_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(NOTESUM_NO_POPULATE)
// A kernel without MADV_POPULATE_WRITE, as before 5.14: every madvise
// refused, so that each thread writes its pages instead.
extern "C" int madvise(void* /*address*/, std::size_t /*size*/, int /*advice*/) noexcept {
  errno = EINVAL;
  return -1;
}
#endif

namespace notesum {
namespace {

// What one page-table page maps: as many pages as a page holds entries of
// 8 bytes, 512 of 4 KiB. A region is meant to be that span, and is tested
// against it rather than against its own constant.
std::size_t PageTableSpan() {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page / sizeof(std::uint64_t) * page;
}

// What a thread saw of its memory as its work began.
struct Seen {
  void* where;
  std::uintptr_t place;
  std::uintptr_t stack;  // a local of the work's frame
  bool all_zero;
  std::size_t absent;   // pages of the stack's top and the present part, before any touch
  std::size_t present;  // pages after the present part, before any touch
};

struct Probe {
  std::size_t place_bytes;
  std::size_t present_bytes;
  std::mutex mutex;
  std::vector<Seen> seen;
};

void Look(void* place, void* arg) {
  auto& probe = *static_cast<Probe*>(arg);
  auto* const bytes = static_cast<unsigned char*>(place);
  volatile int local = 0;
  // Before reading a byte: which pages are present.
  constexpr std::size_t kPage = WorkerMemory::kPageBytes;
  const std::size_t stack_top = WorkerMemory::kStackMadePresent;
  const std::size_t span = stack_top + (probe.place_bytes + kPage - 1) / kPage * kPage;
  std::vector<unsigned char> pages(span / kPage);
  if (mincore(bytes - stack_top, span, pages.data()) != 0) pages.assign(pages.size(), 2);
  const auto split = static_cast<std::ptrdiff_t>(
      (stack_top + (probe.present_bytes + kPage - 1) / kPage * kPage) / kPage);
  const auto in = [](unsigned char p) { return (p & 1) != 0; };
  const auto absent = static_cast<std::size_t>(
      std::count_if(pages.begin(), pages.begin() + split, [&](unsigned char p) { return !in(p); }));
  const auto present =
      static_cast<std::size_t>(std::count_if(pages.begin() + split, pages.end(), in));
  const bool zero =
      std::all_of(bytes, bytes + probe.place_bytes, [](unsigned char b) { return b == 0; });
  std::fill(bytes, bytes + probe.place_bytes, 0xA5);  // all of it writable
  const std::lock_guard<std::mutex> lock(probe.mutex);
  probe.seen.push_back(Seen{.where = place,
                            .place = reinterpret_cast<std::uintptr_t>(place),
                            .stack = reinterpret_cast<std::uintptr_t>(&local),
                            .all_zero = zero,
                            .absent = absent,
                            .present = present});
}

TEST(WorkerMemoryTest, EachThreadInARegionOfItsOwn) {
  const std::size_t region_bytes = PageTableSpan();
  // Places that end within a page, on a page's end, and the largest; all
  // of a place present, part of it, none of it, and more than all of it,
  // which is all of it.
  for (const std::size_t place_bytes :
       {std::size_t{1}, std::size_t{300} << 10, WorkerMemory::kMaxPlaceBytes}) {
    for (const std::size_t present_bytes :
         {place_bytes, place_bytes / 2, std::size_t{0}, place_bytes + region_bytes}) {
      for (const int count : {1, 2, 7}) {
        SCOPED_TRACE(testing::Message() << count << " threads, places of " << place_bytes << ", "
                                        << present_bytes << " present");
        Probe probe;
        probe.place_bytes = place_bytes;
        probe.present_bytes = std::min(present_bytes, place_bytes);
        WorkerMemory memory(count, place_bytes, present_bytes);
        ASSERT_EQ(memory.Commit(), count);
        ASSERT_EQ(memory.Start(Look, &probe), count);
        EXPECT_EQ(memory.Join(), count);
        EXPECT_EQ(memory.Join(), 0) << "a thread waited for twice";
        ASSERT_EQ(probe.seen.size(), static_cast<std::size_t>(count));
        std::set<std::uintptr_t> regions;
        for (const Seen& s : probe.seen) {
          const std::uintptr_t region = s.place / region_bytes;
          // The stack below the place, both in one aligned region, which no
          // other thread has; a guard page below the stack.
          EXPECT_EQ(s.place % region_bytes, WorkerMemory::kPageBytes + WorkerMemory::kStackBytes);
          EXPECT_EQ(s.stack / region_bytes, region);
          EXPECT_EQ((s.place + place_bytes - 1) / region_bytes, region)
              << "a place past its region";
          EXPECT_LT(s.stack, s.place);
          EXPECT_GE(s.stack, s.place - WorkerMemory::kStackBytes);
          EXPECT_TRUE(regions.insert(region).second) << "two threads in one region";
          EXPECT_TRUE(s.all_zero);
          EXPECT_EQ(s.absent, 0u) << "pages the thread would fault in as it works";
          EXPECT_EQ(s.present, 0u) << "pages touched that the thread may never need";
        }
        // One mapping: regions side by side.
        EXPECT_EQ(*regions.rbegin() - *regions.begin(), static_cast<std::uintptr_t>(count - 1));
      }
    }
  }
}

TEST(WorkerMemoryTest, GivenBackWhenItGoes) {
  void* place = nullptr;
  {
    Probe probe;
    probe.place_bytes = probe.present_bytes = WorkerMemory::kPageBytes;
    WorkerMemory memory(2, probe.place_bytes, probe.present_bytes);
    ASSERT_EQ(memory.Commit(), 2);
    ASSERT_EQ(memory.Start(Look, &probe), 2);
    memory.Join();
    place = probe.seen[0].where;
  }
  unsigned char in = 0;
  EXPECT_EQ(mincore(place, WorkerMemory::kPageBytes, &in), -1);
  EXPECT_EQ(errno, ENOMEM) << "still mapped";
}

// Works on its stack and its place after its starter has let go of it.
void Linger(void* place, void* arg) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  volatile char on_the_stack[256] = {};
  on_the_stack[0] = 1;
  *static_cast<volatile char*>(place) = on_the_stack[0];
  static_cast<std::atomic<int>*>(arg)->fetch_add(1);
}

TEST(WorkerMemoryTest, GivenBackOnlyAfterItsThreadsEnd) {
  std::atomic<int> done{0};
  {
    WorkerMemory memory(3, WorkerMemory::kPageBytes, WorkerMemory::kPageBytes);
    ASSERT_EQ(memory.Commit(), 3);
    ASSERT_EQ(memory.Start(Linger, &done), 3);
    // Gone without a Join: a mapping given back under running threads
    // pulls their stacks from under them.
  }
  EXPECT_EQ(done.load(), 3);
}

// The permissions /proc/self/maps lists for the mapping that holds `at`.
std::string PermissionsAt(const void* at) {
  const auto address = reinterpret_cast<std::uintptr_t>(at);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    std::string permissions;
    fields >> std::hex >> begin;
    fields.ignore(1);  // the '-'
    fields >> end >> permissions;
    if (fields && begin <= address && address < end) return permissions;
  }
  return "unmapped";
}

TEST(WorkerMemoryTest, NothingReachableBelowEachStack) {
  constexpr int kCount = 3;
  WorkerMemory memory(kCount, WorkerMemory::kPageBytes, 0);
  ASSERT_EQ(memory.Commit(), kCount);
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const char* const stack = memory.PlaceOf(i) - WorkerMemory::kStackBytes;
    EXPECT_EQ(PermissionsAt(stack - 1).substr(0, 3), "---") << "the page below the stack";
    EXPECT_EQ(PermissionsAt(stack - WorkerMemory::kPageBytes).substr(0, 3), "---");
    EXPECT_EQ(PermissionsAt(stack).substr(0, 3), "rw-") << "the stack's lowest page";
  }
}

TEST(WorkerMemoryTest, NoRoomNoThreads) {
  Probe probe;
  probe.place_bytes = probe.present_bytes = 1;
  for (const int count : {0, -1}) {
    WorkerMemory memory(count, 1, 1);
    EXPECT_EQ(memory.Commit(), 0);
    EXPECT_EQ(memory.Start(Look, &probe), 0);
  }
  WorkerMemory too_big(2, WorkerMemory::kMaxPlaceBytes + 1, 1);
  EXPECT_EQ(too_big.Commit(), 0);
  EXPECT_EQ(too_big.Start(Look, &probe), 0);
  EXPECT_TRUE(probe.seen.empty());
}

}  // namespace
}  // namespace notesum
