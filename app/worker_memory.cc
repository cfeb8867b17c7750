#include "app/worker_memory.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>

namespace notesum {
namespace {

std::size_t WholePages(std::size_t bytes) {
  return (bytes + WorkerMemory::kPageBytes - 1) / WorkerMemory::kPageBytes *
         WorkerMemory::kPageBytes;
}

// Makes [begin, end) present and writable in one call, or, where the kernel
// lacks the call (before 5.14) or refuses it, by a write to every page: an
// add of 0, since the top of the stack already holds the thread's record.
// Either way no page is read first, so none is ever the shared zero page.
void MakePresent(char* begin, char* end) {
  if (madvise(begin, static_cast<std::size_t>(end - begin), MADV_POPULATE_WRITE) == 0) return;
  for (char* page = begin; page < end; page += WorkerMemory::kPageBytes) {
    __atomic_fetch_add(page, 0, __ATOMIC_RELAXED);
  }
}

}  // namespace

WorkerMemory::WorkerMemory(int count, std::size_t place_bytes, std::size_t present_bytes)
    : place_bytes_(place_bytes), present_bytes_(std::min(present_bytes, place_bytes)) {
  if (count <= 0 || place_bytes > kMaxPlaceBytes) return;
  // A region more than the threads need, so that `count` aligned regions
  // fit wherever the mapping falls. Inaccessible: address space, nothing
  // charged.
  const std::size_t bytes = (static_cast<std::size_t>(count) + 1) * kRegionBytes;
  // The list of threads first: where the mapping cannot be had, the
  // destructor frees the list, and the only mapping ever given back is the
  // one this holds, whole.
  threads_ = new (std::nothrow) Thread[static_cast<std::size_t>(count)];
  if (threads_ == nullptr) return;
  void* const mapping = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return;
  mapping_ = mapping;
  mapping_bytes_ = bytes;
  const auto at = reinterpret_cast<std::uintptr_t>(mapping);
  regions_ = static_cast<char*>(mapping) + ((kRegionBytes - at % kRegionBytes) % kRegionBytes);
  // The regions that lie wholly in the mapping: every one asked for, the
  // slack being a region.
  const std::size_t fit =
      (static_cast<std::size_t>(static_cast<char*>(mapping) + bytes - regions_)) / kRegionBytes;
  count_ = static_cast<int>(std::min(fit, static_cast<std::size_t>(count)));
}

WorkerMemory::~WorkerMemory() {
  Join();
  if (mapping_ != nullptr) munmap(mapping_, mapping_bytes_);
  delete[] threads_;
}

int WorkerMemory::Commit() {
  const std::size_t writable = kStackBytes + WholePages(place_bytes_);
  for (int i = 0; i < count_; ++i) {
    if (mprotect(Region(i) + kPageBytes, writable, PROT_READ | PROT_WRITE) == 0) {
      threads_[used_++] = Thread{.memory = this, .place = Place(i), .id = {}, .running = false};
    }
  }
  return used_;
}

int WorkerMemory::Start(Work work, void* arg) {
  work_ = work;
  arg_ = arg;
  pthread_attr_t attributes;
  if (used_ == 0 || pthread_attr_init(&attributes) != 0) return 0;
  for (int i = 0; i < used_; ++i) {
    Thread& thread = threads_[i];
    thread.running =
        pthread_attr_setstack(&attributes, thread.place - kStackBytes, kStackBytes) == 0 &&
        pthread_create(&thread.id, &attributes, Run, &thread) == 0;
    if (thread.running) ++started_;
  }
  pthread_attr_destroy(&attributes);
  return started_;
}

int WorkerMemory::Join() {
  int joined = 0;
  for (Thread* thread = threads_; thread != threads_ + used_; ++thread) {
    if (thread->running) {
      pthread_join(thread->id, nullptr);
      thread->running = false;
      ++joined;
    }
  }
  return joined;
}

void* WorkerMemory::Run(void* thread) {
  const Thread& self = *static_cast<const Thread*>(thread);
  const WorkerMemory& memory = *self.memory;
  MakePresent(self.place - kStackMadePresent, self.place + WholePages(memory.present_bytes_));
  memory.work_(self.place, memory.arg_);
  return nullptr;
}

}  // namespace notesum
