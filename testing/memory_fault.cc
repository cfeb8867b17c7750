// Preloaded into the program by the end-to-end tests: makes memory run out
// at a chosen point of the run.
//
//   NOTESUM_MEMORY_FAULT=<n>
//
// fails the <n>th request for memory (from 1) and every later one: a call of
// malloc or calloc, or the program's own of mmap or mprotect, which are
// counted with them. "first-and-<n>" fails the very first call too, which is
// where the C++ runtime sets aside its reserve for error objects, so that
// throwing one then fails as well. "only-<n>" fails the <n>th call alone, as
// when memory is short for a moment. "mprotect-<n>" fails the <n>th call of
// mprotect alone, and nothing else: memory that cannot be charged for one
// region of several. "no-populate" makes every madvise fail as a kernel
// without MADV_POPULATE_WRITE does (EINVAL). Not for a sanitizer build,
// whose runtime owns malloc.
//
// With NOTESUM_MEMORY_FAULT_COUNTS=<path>, the program's exit writes to
// <path> how many calls of mprotect and of madvise it made:
// "mprotect <m> madvise <a>".
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long g_first_failing = -1;  // -1: not read yet; 0: nothing fails
bool g_first_fails = false;
bool g_only_one = false;  // only the first failing call fails
long g_calls = 0;
long g_failing_mprotect = 0;  // 0: none
long g_mprotect_calls = 0;
long g_madvise_calls = 0;  // workers make them: counted atomically
bool g_no_populate = false;

void ReadFault() {
  g_first_failing = 0;
  const char* spec = std::getenv("NOTESUM_MEMORY_FAULT");
  if (spec == nullptr) return;
  if (std::strcmp(spec, "no-populate") == 0) {
    g_no_populate = true;
    return;
  }
  if (std::strncmp(spec, "mprotect-", 9) == 0) {
    g_failing_mprotect = std::strtol(spec + 9, nullptr, 10);
    return;
  }
  if (std::strncmp(spec, "first-and-", 10) == 0) {
    g_first_fails = true;
    spec += 10;
  } else if (std::strncmp(spec, "only-", 5) == 0) {
    g_only_one = true;
    spec += 5;
  }
  g_first_failing = std::strtol(spec, nullptr, 10);
}

}  // namespace

namespace {

// Whether this request, counted with all before it, is one that fails.
bool Fails() {
  if (g_first_failing < 0) ReadFault();
  ++g_calls;
  const bool struck = g_only_one ? g_calls == g_first_failing : g_calls >= g_first_failing;
  if ((g_first_failing > 0 && struck) || (g_first_fails && g_calls == 1)) {
    errno = ENOMEM;
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

// glibc's own entries, so that no lookup, which may itself allocate, is needed.
void* __libc_malloc(size_t size);  // NOLINT(bugprone-reserved-identifier): glibc's name
void* __libc_calloc(size_t count, size_t size);  // NOLINT(bugprone-reserved-identifier)

void* malloc(size_t size) { return Fails() ? nullptr : __libc_malloc(size); }

void* calloc(size_t count, size_t size) { return Fails() ? nullptr : __libc_calloc(count, size); }

// The kernel's own calls, so that nothing here allocates; the C library's
// own calls of these never come here.
void* mmap(void* address, size_t size, int protection, int flags, int fd, off_t offset) {
  if (Fails()) return MAP_FAILED;
  const long mapped = syscall(SYS_mmap, address, size, protection, flags, fd, offset);
  return reinterpret_cast<void*>(mapped);  // NOLINT(performance-no-int-to-ptr): an address
}

int mprotect(void* address, size_t size, int protection) {
  const bool fails = Fails();  // counted with the others, whatever the mode
  ++g_mprotect_calls;
  if (fails || g_mprotect_calls == g_failing_mprotect) {
    errno = ENOMEM;
    return -1;
  }
  return static_cast<int>(syscall(SYS_mprotect, address, size, protection));
}

int madvise(void* address, size_t size, int advice) {
  __atomic_fetch_add(&g_madvise_calls, 1, __ATOMIC_RELAXED);
  if (g_no_populate) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(syscall(SYS_madvise, address, size, advice));
}

}  // extern "C"

namespace {

__attribute__((destructor)) void WriteCounts() {
  const char* path = std::getenv("NOTESUM_MEMORY_FAULT_COUNTS");
  if (path == nullptr) return;
  char text[64];
  const int size = std::snprintf(text, sizeof text, "mprotect %ld madvise %ld", g_mprotect_calls,
                                 __atomic_load_n(&g_madvise_calls, __ATOMIC_RELAXED));
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  if (write(fd, text, static_cast<size_t>(size)) != size) std::abort();
  close(fd);
}

}  // namespace
