// The memory of the shared note loop's workers, laid out for the machine.
//
// A worker's first touch of a fresh page is a page fault, and faults on
// pages whose page-table entries share a page-table page take that page's
// one lock: workers whose buffers and caches lay in mappings side by side
// took turns at it. A page read before it is written is mapped to the
// shared zero page, and the write after it is a copy-on-write fault that
// flushes the TLB of every CPU the process runs on. So:
//
// 1. Each worker has one region of its own, kRegionBytes long and aligned
//    to it, the span of one page-table page: its stack, and above it the
//    place for its object (its buffer, its cache, its total). No page of
//    one region shares a page-table page with another's. The regions of
//    one run lie in one mapping. (WorkerMemoryTest in
//    app/worker_memory_test.cc.)
// 2. The worker itself makes the pages it will read present and writable,
//    before its first read, in one call (MADV_POPULATE_WRITE, or a write a
//    page where the kernel lacks it); pages it may only write, and seldom
//    does, it leaves to those writes. The thread that starts it does only
//    what starting a thread needs. (WorkerMemoryTest in
//    app/worker_memory_test.cc, built with the call and without it: no page
//    of the place absent as the work begins, none touched past it.)
// 3. A region that cannot be had, its commit refused, gets no thread; the
//    others do. (SharedPiecesRunTest in app/shared_pieces_run_test.cc.)
// 4. The mapping is given back only once every thread in it has ended.
//    (WorkerMemoryTest in app/worker_memory_test.cc: threads still at work
//    as the memory goes.)
// 5. The first page of each region is never made accessible: a stack that
//    overflows faults there rather than writing into the region below.
//    (WorkerMemoryTest in app/worker_memory_test.cc, which reads the
//    mapping's permissions.)
#ifndef NOTESUM_APP_WORKER_MEMORY_H_
#define NOTESUM_APP_WORKER_MEMORY_H_

#include <pthread.h>

#include <cstddef>

#include "errors/never.h"

namespace notesum {

class WorkerMemory {
 public:
  // What a thread runs in its region: `place` is where its object goes,
  // writable and all zero, its first `present_bytes` present.
  using Work = void (*)(void* place, void* arg);

  static constexpr std::size_t kRegionBytes = std::size_t{2} << 20;
  static constexpr std::size_t kPageBytes = 4096;
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer keeps some 900 KiB of its own at the top of every
  // thread's stack.
  static constexpr std::size_t kStackBytes = std::size_t{1280} << 10;
#else
  static constexpr std::size_t kStackBytes = std::size_t{256} << 10;
#endif
  // Of the stack, the top that is made present: a worker's frames are a few
  // and shallow, and the thread's own record lies there too. Below it a
  // page is touched only if a deeper call reaches it.
  static constexpr std::size_t kStackMadePresent = std::size_t{16} << 10;
  static constexpr std::size_t kMaxPlaceBytes = kRegionBytes - kPageBytes - kStackBytes;

  // Room for up to `count` threads, each with a place of `place_bytes`, of
  // which each thread makes the first `present_bytes` present: address
  // space only, nothing charged or touched. Room for none when even that
  // cannot be had. Pages past `present_bytes` are touched by the first
  // write that needs them, and never if none does: the thread must not
  // read one before it writes it.
  WorkerMemory(int count, std::size_t place_bytes, std::size_t present_bytes);
  // Joins the threads still running, then gives the mapping back.
  ~WorkerMemory();
  WorkerMemory(const WorkerMemory&) = delete;
  WorkerMemory& operator=(const WorkerMemory&) = delete;

  // Makes every region that can be had writable, where its memory is
  // charged and may be refused, before any thread starts: a change of the
  // mapping waits for the faults of threads already running. Returns how
  // many regions it made. Once, before Start.
  int Commit();
  // Where the object of the `i`th region made goes, below Commit()'s count:
  // others may keep things there that the thread in it makes present.
  char* PlaceOf(int i) const {
    return NOTESUM_NEVER(i < 0 || i >= used_) ? nullptr : threads_[i].place;
  }
  // Starts a thread in every region made, each running work(its place,
  // arg); returns how many started.
  int Start(Work work, void* arg);
  // Waits for every thread started that it has not waited for yet; returns
  // how many that was.
  int Join();

  int Started() const { return started_; }

 private:
  struct Thread {
    WorkerMemory* memory;
    char* place;
    pthread_t id;
    bool running;
  };
  static void* Run(void* thread);

  char* Region(int i) const { return regions_ + static_cast<std::size_t>(i) * kRegionBytes; }
  char* Place(int i) const { return Region(i) + kPageBytes + kStackBytes; }

  void* mapping_ = nullptr;
  std::size_t mapping_bytes_ = 0;
  char* regions_ = nullptr;  // the first region, aligned
  int count_ = 0;
  std::size_t place_bytes_;
  std::size_t present_bytes_;
  Work work_ = nullptr;
  void* arg_ = nullptr;
  Thread* threads_ = nullptr;  // those whose regions could be had
  int used_ = 0;               // regions made
  int started_ = 0;
};

}  // namespace notesum

#endif  // NOTESUM_APP_WORKER_MEMORY_H_
