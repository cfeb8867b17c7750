// Preloaded into the program by the end-to-end tests: makes memory run out
// at a chosen point of the run.
//
//   NOTESUM_MEMORY_FAULT=<n>
//
// fails the <n>th call of malloc or calloc (from 1) and every later one.
// "first-and-<n>" fails the very first call too, which is where the C++
// runtime sets aside its reserve for error objects, so that throwing one
// then fails as well. "only-<n>" fails the <n>th call alone, as when memory
// is short for a moment. Not for a sanitizer build, whose runtime owns malloc.
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

long g_first_failing = -1;  // -1: not read yet; 0: nothing fails
bool g_first_fails = false;
bool g_only_one = false;  // only the first failing call fails
long g_calls = 0;

void ReadFault() {
  g_first_failing = 0;
  const char* spec = std::getenv("NOTESUM_MEMORY_FAULT");
  if (spec == nullptr) return;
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

}  // extern "C"
