// The whole run over arbitrary file bytes: a total or an error report of the
// documented form, never a crash, a hang or undefined behaviour; the note loop against the plain
// one-line-at-a-time rule on the same bytes; and the shared loop, in tiny
// pieces, against the one-thread loop.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/files.h"
#include "app/io_result.h"
#include "app/report.h"
#include "app/run.h"
#include "errors/errors.h"
#include "testing/plain_total.h"

namespace {

// The run reads and writes in the current folder, so each input is run in a
// folder of its own: beside the findings (the folder of -artifact_prefix)
// when one is given, else in the temporary folder. It is removed at exit,
// also when libFuzzer ends the process with _Exit, which runs no exit
// handler: on Ctrl-C, a finding or a timeout (see WatchForTheEnd). What a
// run killed outright left there is removed by the next one.
std::filesystem::path g_work;
int g_home = -1;  // the folder to come back to after each input

constexpr std::string_view kWorkPrefix = "notesum-fuzz-";

std::filesystem::path WorkBase(int argc, char** argv) {
  constexpr std::string_view kFlag = "-artifact_prefix=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kFlag)) {
      const std::filesystem::path prefix(arg.substr(kFlag.size()));
      const std::filesystem::path folder = prefix.has_filename() ? prefix.parent_path() : prefix;
      return std::filesystem::absolute(folder.empty() ? "." : folder);
    }
  }
  return std::filesystem::temp_directory_path();
}

void RemoveLeftovers(const std::filesystem::path& base) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kWorkPrefix)) continue;
    const long pid = std::strtol(name.c_str() + kWorkPrefix.size(), nullptr, 10);
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::filesystem::remove_all(entry.path(), ec);
    }
  }
}

void RemoveWork() {
  std::error_code ec;
  std::filesystem::remove_all(g_work, ec);
}

// A child process that waits until this one has ended, however it ended, and
// then removes the work folder. It learns of the end when the last write end
// of a pipe closes, which only this process holds (close-on-exec keeps it
// from the processes libFuzzer starts). Ctrl-C reaches the whole process
// group, so the child ignores it.
void WatchForTheEnd() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) std::abort();
  const pid_t child = fork();
  if (child < 0) std::abort();
  if (child > 0) {
    close(ends[0]);
    return;  // ends[1] stays open until this process ends
  }
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  close(ends[1]);
  // Nothing of it holds the fuzzer's output open once the fuzzer is gone.
  const int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2 && null >= 0; ++fd) dup2(null, fd);
  char byte;
  while (read(ends[0], &byte, 1) < 0 && errno == EINTR) {
  }
  RemoveWork();
  _exit(0);
}

// The report of `error` as its form reads, built plainly: its kind, the
// module, the address in upper-case hex of at least 8 digits, then the
// message up to its first byte 0 with a period unless it is empty or ends in
// one, each line ended by CR LF, all cut after 1024 characters.
std::string PlainReport(const notesum::Exception& error) {
  char address[2 * sizeof(std::uintptr_t) + 1];
  std::snprintf(address, sizeof address, "%08" PRIXPTR, error.RaiseAddress);
  std::string message = error.Message.substr(0, error.Message.find('\0'));
  if (!message.empty() && message.back() != '.') message += '.';
  std::string report = std::string("Exception ") + error.KindName() + " in module notesum at " +
                       address + ".\r\n" + message + "\r\n";
  return report.substr(0, notesum::kMaxReportLength);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const std::filesystem::path base = WorkBase(*argc, *argv);
  RemoveLeftovers(base);
  g_work = base / (std::string(kWorkPrefix) + std::to_string(getpid()));
  std::error_code ec;
  std::filesystem::create_directories(g_work, ec);
  g_home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (ec || g_home < 0) std::abort();
  std::atexit(RemoveWork);
  WatchForTheEnd();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Only inside an input, so that relative corpus and artifact paths keep
  // their meaning for the fuzzer.
  if (chdir(g_work.c_str()) != 0) std::abort();
  struct GoHome {
    ~GoHome() {
      if (fchdir(g_home) != 0) std::abort();
    }
  } go_home;
  const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  if ((data[0] & 3) == 2) {
    // The shared loop against the one-thread loop, raise points included,
    // with pieces so small that a few lines cross many of them.
    const std::int32_t count = data[1] % 64;
    const std::int64_t piece_size = 1 + (data[0] >> 2);
    if (notesum::testing_support::LoopOutcome(bytes, count, piece_size) !=
        notesum::testing_support::LoopOutcome(bytes, count, std::nullopt)) {
      __builtin_trap();
    }
    return 0;
  }
  if ((data[0] & 1) != 0) {
    // The note loop alone, with a count from the first bytes.
    const std::int32_t count = data[1] % 64;
    if (notesum::testing_support::NoteLoopTotal(bytes, count) !=
        notesum::testing_support::PlainNoteTotal(bytes, count)) {
      __builtin_trap();
    }
    return 0;
  }
  if (std::FILE* f = std::fopen("input.txt", "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  static notesum::RunFiles files;
  try {
    notesum::RunMainSequence(files);
  } catch (const notesum::Exception& e) {
    const notesum::ReportText report = notesum::FormatErrorReport(e, e.RaiseAddress, "notesum");
    if (report.view() != PlainReport(e)) __builtin_trap();
  }
  files.input.Close();
  files.output.Close();
  notesum::TakeIoResult();
  return 0;
}
