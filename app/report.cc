#include "app/report.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>

#include "app/files.h"
#include "app/io_result.h"
#include "app/module.h"
#include "errors/errors.h"

namespace notesum {
namespace {

// How long a report waits for room in a full standard error that was made
// non-blocking, its reader being slow: long enough for a reader that drains
// late, short enough that a reader that never comes does not hold the run.
constexpr int kReportWaitMilliseconds = 2000;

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

}  // namespace notesum
