// The allocation functions of the program. Built into the executable itself,
// never taken from a library, so that they are certain to replace the
// runtime's: every request for memory that fails ends the run in the
// EOutOfMemory report. Its raise point is the point just after the failed
// request, here: the caller's return address would mostly lie in the
// library's allocator code inlined into it, which decodes to a header of the
// library, not to a line of this program.
#include <cstdint>
#include <cstdlib>
#include <new>

#include "app/program.h"

void* operator new(std::size_t size) {
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  notesum::EndOutOfMemory(notesum::PointAfterThisCall());
}
// One raise point for both.
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size != 0 ? size : 1);
}
// One body for both, as above.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return ::operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
