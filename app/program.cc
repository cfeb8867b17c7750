#include "app/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "app/io_result.h"
#include "app/module.h"
#include "app/report.h"
#include "app/run.h"
#include "errors/errors.h"

namespace notesum {
namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;

// The run's files, which every way out of the run stores and closes.
RunFiles g_files;

// Made before main, and its message fits in the string's own storage: running
// out of memory never needs memory for its own error object.
EOutOfMemory g_out_of_memory;  // NOLINT(cert-err58-cpp): allocates nothing, so cannot throw

// A closed standard descriptor would be handed to "input.txt" or
// "output.txt", and the report could then land in a file. Park each closed one
// on an end of a pipe first: a pipe needs no file, not even /dev/null, and
// what goes into a parked descriptor is lost, as it would have been.
bool GuardStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free numbers: `fd` itself, then perhaps another closed one,
    // which is then parked as well.
    int ends[2];
    if (pipe(ends) != 0) {
      // No descriptors to spare. Nothing is ever written to 0 or 1, so a
      // file there is harmless and the run goes on to its own report; only
      // where standard error is closed could a file take in the report.
      if (fd == STDERR_FILENO) return false;
      continue;
    }
    if (ends[1] > 2) close(ends[1]);
  }
  return true;
}

// The clean-up of every exit; its failures change nothing.
void CloseFiles() {
  g_files.input.Close();
  g_files.output.Close();
  TakeIoResult();
}

// The one handler's work, for every error that leaves the run.
void ReportFailure(const Exception& error) {
  WriteErrorReport(error, ModuleOffset(error.RaiseAddress), g_files.output);
}

// Every ending from a handler runs once, whichever thread gets there first:
// two reports, or files closed under a report being written, would be no
// report at all. Another thread that gets here waits for the first to end
// the process.
void ClaimTheEnding() {
  static constinit std::atomic_flag claimed;
  if (!claimed.test_and_set()) return;
  for (;;) pause();
}

// Asked for as much as the runtime asks for to make an error object (the
// largest of ours with the runtime's own header before it): whether memory
// is out now.
bool MemoryIsOut() {
  constexpr std::size_t kErrorObjectSize = sizeof(EInOutError) + 128;
  void* probe = std::malloc(kErrorObjectSize);
  std::free(probe);
  return probe == nullptr;
}

// The C++ runtime ends the process this way when it cannot get the memory
// to throw an error object: that, too, is running out of memory, and it ends
// in the report rather than an abort. The throw that failed lies inside the
// runtime, so the report names this handler as its point. It ends the
// process this way for other causes too: with no exception current either
// (a thread still running when its handle is destroyed), or with one that
// no handler caught: those are no shortage of memory, and end as a failure
// with no report.
[[noreturn]] void EndWhenTerminated() {
  if (std::current_exception() == nullptr && MemoryIsOut()) EndOutOfMemory(PointAfterThisCall());
  ClaimTheEnding();
  CloseFiles();
  std::_Exit(kExitFailure);
}

}  // namespace

std::uintptr_t PointAfterThisCall() {
  return reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
}

void EndOutOfMemory(std::uintptr_t raise_address) {
  ClaimTheEnding();
  g_out_of_memory.RaiseAddress = raise_address;
  ReportFailure(g_out_of_memory);
  CloseFiles();
  std::_Exit(kExitFailure);
}

void PrepareProcess() {
  // A closed standard error or a file-size limit must end the run with the
  // exit status of a failure, not kill it by a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  std::set_terminate(EndWhenTerminated);
  if (!GuardStandardDescriptors()) std::_Exit(kExitFailure);
  LearnModule();
}

int ProgramEntry() {
  PrepareProcess();
  int status = kExitSuccess;
  try {
    RunMainSequence(g_files);
  } catch (const Exception& error) {
    // Every failure of the run is one of our error kinds. Any other would
    // reach EndWhenTerminated, which closes the files and ends the process
    // with the status of a failure, as here, but with no report.
    ReportFailure(error);
    status = kExitFailure;
  }
  CloseFiles();
  return status;
}

}  // namespace notesum
