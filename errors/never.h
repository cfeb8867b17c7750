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

#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <string_view>

namespace notesum {

// Written with write(2), piece by piece: nothing of the C library's checked
// forms comes into the program with it, which would tell lintian that the
// test build's program differs from the shipped one in its calls.
inline void ReachedNever(const char* file, int line, const char* condition) {
  char number[16];
  const char* const end = std::to_chars(number, number + sizeof number, line).ptr;
  for (const std::string_view piece :
       {std::string_view(file), std::string_view(":"),
        std::string_view(number, static_cast<std::size_t>(end - number)),
        std::string_view(": a branch believed never to run was taken: "),
        std::string_view(condition), std::string_view("\n")}) {
    const ssize_t written = write(STDERR_FILENO, piece.data(), piece.size());
    static_cast<void>(written);  // the abort says it either way
  }
  std::abort();
}

}  // namespace notesum

#define NOTESUM_NEVER(condition) \
  ((condition) ? (::notesum::ReachedNever(__FILE__, __LINE__, #condition), true) : false)

#else

#define NOTESUM_NEVER(condition) (condition)

#endif

#endif  // NOTESUM_ERRORS_NEVER_H_
