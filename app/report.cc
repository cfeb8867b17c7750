#include "app/report.h"

#include <link.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "app/files.h"
#include "app/io_result.h"
#include "errors/errors.h"

namespace notesum {
namespace {

// How long a report waits for room in a full standard error that was made
// non-blocking, its reader being slow: long enough for a reader that drains
// late, short enough that a reader that never comes does not hold the run.
constexpr int kReportWaitMilliseconds = 2000;

char g_module_name[256] = "notesum";
std::uintptr_t g_load_address = 0;

class ReportWriter {
 public:
  explicit ReportWriter(ReportText& text) : text_(text) {}
  void Put(std::string_view piece) {
    const std::size_t room = kMaxReportLength - text_.size;
    const std::size_t n = std::min(room, piece.size());
    std::memcpy(text_.data + text_.size, piece.data(), n);
    text_.size += n;
  }

 private:
  ReportText& text_;
};

// Whether `path` is the running executable itself.
bool IsTheRunningProgram(const char* path) {
  struct stat named;
  struct stat running;
  return stat(path, &named) == 0 && stat("/proc/self/exe", &running) == 0 &&
         named.st_dev == running.st_dev && named.st_ino == running.st_ino;
}

void InitModuleName() {
  // readlink does not end the name; the zeros after it do, whatever it reads.
  char path[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string_view full =
      n > 0 ? std::string_view(path, static_cast<std::size_t>(n)) : program_invocation_name;
  // The kernel marks an executable whose name was removed after it started,
  // but a file may also really be named so. Counting links cannot tell: the
  // name run may be gone while another link keeps the file. Only a file of
  // that very name that is the running program keeps the suffix.
  constexpr std::string_view kDeleted = " (deleted)";
  if (n > 0 && full.ends_with(kDeleted) && !IsTheRunningProgram(path)) {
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

std::int64_t MillisecondsNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// Waits until `fd` takes more bytes or the deadline passes; false once it
// has passed or the descriptor cannot be waited on.
bool WaitForRoom(int fd, std::int64_t deadline) {
  for (;;) {
    const std::int64_t left = deadline - MillisecondsNow();
    if (left <= 0) return false;
    pollfd p = {fd, POLLOUT, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return (p.revents & (POLLERR | POLLNVAL)) == 0;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// The whole report in one write, so that runs that share one standard error
// never interleave their lines. Retried when a signal interrupts it, and,
// for a standard error made non-blocking whose reader is behind, after a
// bounded wait for room; the rest of a short write follows. What it
// achieves in the end is not examined, since a report has nowhere else to
// go.
void WriteWhole(int fd, std::string_view bytes) {
  const std::int64_t deadline = MillisecondsNow() + kReportWaitMilliseconds;
  while (!bytes.empty()) {
    const ssize_t put = write(fd, bytes.data(), bytes.size());
    if (put > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    const bool full = put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (!full || !WaitForRoom(fd, deadline)) return;
  }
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
  // The report and the empty line that closes it.
  char bytes[kMaxReportLength + 2];
  std::memcpy(bytes, text.data, text.size);
  bytes[text.size] = '\r';
  bytes[text.size + 1] = '\n';
  WriteWhole(STDERR_FILENO, std::string_view(bytes, text.size + 2));
}

void LearnModule() {
  InitModuleName();
  dl_iterate_phdr(FindLoadAddress, nullptr);
}

std::string_view ModuleName() { return g_module_name; }

std::uintptr_t ModuleOffset(std::uintptr_t address) { return address - g_load_address; }

}  // namespace notesum
