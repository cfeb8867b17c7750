// The program's entry: the process set-up, the main sequence under the one
// handler, and the ways a run ends.
#ifndef NOTESUM_APP_PROGRAM_H_
#define NOTESUM_APP_PROGRAM_H_

#include <cstdint>

namespace notesum {

// Sets the process up, runs the main sequence under the one handler and
// returns the exit status, 0 after a complete run, 1 after any failure.
int ProgramEntry();

// Process set-up: signals, the standard descriptors, the module name and
// load address, and the end of a run whose memory runs out.
void PrepareProcess();

// Running out of memory ends the run from the point where it happens, with
// no error object thrown: throwing one needs memory of its own, which is
// just what is missing. Writes the EOutOfMemory report with `raise_address`
// as its raise point, closes the files and exits with status 1. Safe from any
// thread: the first to get here ends the process, and any other waits for it.
[[noreturn]] void EndOutOfMemory(std::uintptr_t raise_address);

// The point just after the call to it, in the caller's own code: a raise
// point that decodes to the caller's line, whatever was inlined into it.
[[gnu::noinline]] std::uintptr_t PointAfterThisCall();

}  // namespace notesum

#endif  // NOTESUM_APP_PROGRAM_H_
