#include "app/report.h"

#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "app/files.h"
#include "app/io_result.h"
#include "errors/errors.h"

namespace notesum {
namespace {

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

// One write, retried only when a signal interrupts it; what it achieves is
// not examined, since a report has nowhere else to go.
void WriteOnce(int fd, std::string_view bytes) {
  ssize_t put;
  do {
    put = write(fd, bytes.data(), bytes.size());
  } while (put < 0 && errno == EINTR);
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

void LearnModule() {
  InitModuleName();
  dl_iterate_phdr(FindLoadAddress, nullptr);
}

std::string_view ModuleName() { return g_module_name; }

std::uintptr_t ModuleOffset(std::uintptr_t address) { return address - g_load_address; }

}  // namespace notesum
