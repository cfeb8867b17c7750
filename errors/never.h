// A branch believed never to run, marked where it stands:
//
//   if (NOTESUM_NEVER(n.IsZero() && m.IsZero())) Raise(EDivByZero());
//
// In the builds that run tests, fuzzers or a debugger (NOTESUM_CHECK_NEVER),
// a condition that holds ends the process at once, naming its place on
// standard error, so that a test, a fuzz input or a slip that reaches the
// branch fails loudly. In the program as it ships the mark is the plain
// condition, and the branch does what it always did. Either way the
// condition is evaluated once.
#ifndef NOTESUM_ERRORS_NEVER_H_
#define NOTESUM_ERRORS_NEVER_H_

#if NOTESUM_CHECK_NEVER

#include <cstdio>
#include <cstdlib>

namespace notesum {

inline void ReachedNever(const char* file, int line, const char* condition) {
  std::fprintf(stderr, "%s:%d: a branch believed never to run was taken: %s\n", file, line,
               condition);
  std::abort();
}

}  // namespace notesum

#define NOTESUM_NEVER(condition) \
  ((condition) ? (::notesum::ReachedNever(__FILE__, __LINE__, #condition), true) : false)

#else

#define NOTESUM_NEVER(condition) (condition)

#endif

#endif  // NOTESUM_ERRORS_NEVER_H_
