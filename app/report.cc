#include "app/report.h"

#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>

#include "app/io_result.h"
#include "app/run.h"
#include "errors/errors.h"

namespace notesum {
namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;

char g_module_name[256] = "notesum";
std::uintptr_t g_load_address = 0;

// The run's files, which every way out of the run stores and closes.
RunFiles g_files;

// Made before main, and its message fits in the string's own storage: running
// out of memory never needs memory for its own error object.
EOutOfMemory g_out_of_memory;  // NOLINT(cert-err58-cpp): allocates nothing, so cannot throw

class ReportWriter {
 public:
  explicit ReportWriter(ReportText& text) : text_(text) {}
  void Put(std::string_view piece) {
    const std::size_t room = ReportText::kCapacity - text_.size;
    const std::size_t n = std::min(room, piece.size());
    std::memcpy(text_.data + text_.size, piece.data(), n);
    text_.size += n;
  }

 private:
  ReportText& text_;
};

void InitModuleName() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string_view full =
      n > 0 ? std::string_view(path, static_cast<std::size_t>(n)) : program_invocation_name;
  // The kernel marks an executable that was removed after it started, but a
  // file may also really be named so: only a file without links lost its name.
  constexpr std::string_view kDeleted = " (deleted)";
  struct stat st;
  if (n > 0 && full.ends_with(kDeleted) && stat("/proc/self/exe", &st) == 0 && st.st_nlink == 0) {
    full.remove_suffix(kDeleted.size());
  }
  const std::size_t slash = full.rfind('/');
  if (slash != std::string_view::npos) full.remove_prefix(slash + 1);
  const std::size_t kept = std::min(full.size(), sizeof g_module_name - 1);
  std::memcpy(g_module_name, full.data(), kept);
  g_module_name[kept] = '\0';
}

int FindLoadAddress(dl_phdr_info* info, std::size_t, void*) {
  // The first object listed is the executable itself. Its image starts at
  // the lowest address of its loadable segments.
  std::uintptr_t lowest = UINTPTR_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_LOAD) {
      lowest = std::min<std::uintptr_t>(lowest, info->dlpi_phdr[i].p_vaddr);
    }
  }
  g_load_address = info->dlpi_addr + (lowest == UINTPTR_MAX ? 0 : lowest);
  return 1;
}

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

// One write, retried only when a signal interrupts it; what it achieves is
// not examined, since a report has nowhere else to go.
void WriteOnce(int fd, std::string_view bytes) {
  ssize_t put;
  do {
    put = write(fd, bytes.data(), bytes.size());
  } while (put < 0 && errno == EINTR);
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

// Running out of memory ends the run from the point where it happens, with
// no error object thrown: throwing one needs memory of its own, which is
// just what is missing. Nothing is left to run after the report.
[[noreturn]] void EndOutOfMemory(std::uintptr_t raise_address) {
  g_out_of_memory.RaiseAddress = raise_address;
  ReportFailure(g_out_of_memory);
  CloseFiles();
  std::_Exit(kExitFailure);
}

// The C++ runtime ends the process this way when it cannot get the memory
// to throw an error object: that, too, is running out of memory, and it ends
// in the report rather than an abort.
[[noreturn]] void EndWhenTerminated() {
  if (std::current_exception() == nullptr) {
    EndOutOfMemory(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
  }
  CloseFiles();
  std::_Exit(kExitFailure);
}

}  // namespace

ReportText FormatErrorReport(const Exception& error, std::uintptr_t error_address,
                             std::string_view module_name) {
  ReportText text;
  ReportWriter out(text);
  char address[2 * sizeof(std::uintptr_t)];
  std::size_t digits = 0;
  for (std::uintptr_t v = error_address; digits < 8 || v != 0; v >>= 4) {
    address[sizeof address - 1 - digits++] = "0123456789ABCDEF"[v & 0xF];
  }
  std::string_view message = error.Message;
  message = message.substr(0, message.find('\0'));

  out.Put("Exception ");
  out.Put(error.KindName());
  out.Put(" in module ");
  out.Put(module_name);
  out.Put(" at ");
  out.Put(std::string_view(address + sizeof address - digits, digits));
  out.Put(".\r\n");
  out.Put(message);
  if (!message.empty() && message.back() != '.') out.Put(".");
  out.Put("\r\n");
  return text;
}

void WriteErrorReport(const Exception& error, std::uintptr_t error_address, OutputFile& output) {
  output.StoreWaitingText();
  // A failure to store it cannot be reported on top of the error being
  // reported; the exit status says the run failed either way.
  TakeIoResult();
  const ReportText text = FormatErrorReport(error, error_address, ModuleName());
  WriteOnce(STDERR_FILENO, text.view());
  WriteOnce(STDERR_FILENO, "\r\n");
}

std::string_view ModuleName() { return g_module_name; }

std::uintptr_t ModuleOffset(std::uintptr_t address) { return address - g_load_address; }

void PrepareProcess() {
  // A closed standard error or a file-size limit must end the run with the
  // exit status of a failure, not kill it by a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  std::set_terminate(EndWhenTerminated);
  if (!GuardStandardDescriptors()) std::_Exit(kExitFailure);
  InitModuleName();
  dl_iterate_phdr(FindLoadAddress, nullptr);
}

int ProgramEntry() {
  PrepareProcess();
  int status = kExitSuccess;
  try {
    RunMainSequence(g_files);
  } catch (const Exception& error) {
    ReportFailure(error);
    status = kExitFailure;
  } catch (...) {
    // Every failure of the run is one of our error kinds; this only keeps a
    // stray one from ending the process in an abort.
    status = kExitFailure;
  }
  CloseFiles();
  return status;
}

}  // namespace notesum

// Every request for memory that fails ends the run in the EOutOfMemory
// report, with the point just after the request as its raise point.
void* operator new(std::size_t size) {
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  notesum::EndOutOfMemory(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
}
void* operator new[](std::size_t size) {
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  notesum::EndOutOfMemory(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size != 0 ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size != 0 ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
