// Preloaded into the program by the end-to-end tests: makes one file call
// fail, or write short, so that every failure path of a run can be driven.
//
//   NOTESUM_FAULT=<call>:<file>:<n>:<what>
//
// <call> is open, fstat, fstatfs (fstatfs64 counted as fstatfs), read,
// pread, lseek, write, ftruncate, close, flock or fcntl; <file> is input.txt
// or output.txt; the <n>th such call on that file (from 1) gets <what>: an
// error number, "short" for a write that stores only half of its bytes,
// "zero" for a write that stores nothing and gives no error, or
// "short-then-<error number>" for a short write after which every further
// write on that file fails. For a read, <what> may also be "short", for a
// read that returns half of the bytes it was asked for; "zero": it reads
// nothing, as at the end of the file, though the file goes on; "cut-<n>":
// before that read, another writer cuts input.txt to <n> bytes; "rewrite":
// another writer turns every "/4" in input.txt into "/2", the same length;
// "append": another writer adds a line and puts the modification time back;
// "nudge": its modification time moves by a nanosecond within the same
// second, as a same-length rewrite within that second leaves it; or
// "chmod": its mode changes, and nothing else.
//
// <file> may also be stderr, for the writes of the report to descriptor 2:
// write:stderr:1:short-then-11 stores half of the report, then says "try
// again" (EAGAIN) to every further write however long the program waits.
//
// pread (and pread64, counted as pread) takes an error number: 4 (EINTR)
// for one interrupted call, which the program must retry, or any other for a
// failed read, say pread:input.txt:3:5 for EIO on the third; or "short", for
// a pread that returns half of the bytes it was asked for, as one interrupted
// after a part does; or "zero" or "cut-<n>" as a read does. Threads may
// share the preads: the count is atomic, so exactly one call, the <n>th to
// arrive, gets it, whichever thread makes it.
// lseek (and lseek64) takes an error number. <n> followed by "+" strikes
// that call and every later one, and calls joined by "+" are counted
// together: lseek+pread:input.txt:1+:29 makes input.txt a file whose
// offsets cannot be used (ESPIPE), as a FUSE file opened nonseekable is.
//
// With NOTESUM_BAD_BYTE=<offset>:<error number>, every read or pread of
// input.txt whose bytes would take in the byte at <offset> fails with that
// error, as a bad sector does, however the reads fall.
//
// With NOTESUM_READ_LOG=<path>, the process writes to <path> at its exit
// the bytes that reads and preads of input.txt returned: "read <bytes>
// <calls> pread <bytes> <calls>".
//
// With NOTESUM_OUTPUT_AT_REPORT=<path>, the first write to standard error
// (the report) first writes to <path> how many bytes output.txt holds then;
// once the run has closed it, "closed" and the size of the file of that
// name.
//
// Other calls pass through untouched. Uses only the C library, so the
// program under test keeps its own C++ runtime.

// This file defines read and pread themselves, which the C library's checked
// forms (_FORTIFY_SOURCE) would define first, inline, as calls of its own
// checking functions: a library that stands in for the plain calls has no use
// for them.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum class Action {
  kError,
  kShortWrite,
  kZero,
  kCut,
  kRewrite,
  kAppendKeepingTime,
  kChmod,
  kNudge,
};

struct Fault {
  char call[32] = "";
  char file[16] = "";
  long nth = 0;
  bool and_later = false;  // "<n>+": the nth call and every later one
  Action action = Action::kError;
  int error_number = 0;
  int then_error_number = 0;  // for the writes after a short one
  long cut_length = 0;
  long seen = 0;
  bool parsed = false;
};

Fault g_fault;
int g_tracked_fd[2] = {-1, -1};  // input.txt, output.txt

const char* FileOf(int fd) {
  if (fd >= 0 && fd == g_tracked_fd[0]) return "input.txt";
  if (fd >= 0 && fd == g_tracked_fd[1]) return "output.txt";
  return nullptr;
}

// Also run before main, so that threads never race to parse.
__attribute__((constructor)) void Parse() {
  if (g_fault.parsed) return;
  g_fault.parsed = true;
  const char* spec = std::getenv("NOTESUM_FAULT");
  if (spec == nullptr) return;
  char copy[128];
  std::strncpy(copy, spec, sizeof copy - 1);
  copy[sizeof copy - 1] = '\0';
  char* save = nullptr;
  const char* call = strtok_r(copy, ":", &save);
  const char* file = strtok_r(nullptr, ":", &save);
  const char* nth = strtok_r(nullptr, ":", &save);
  const char* what = strtok_r(nullptr, ":", &save);
  if (call == nullptr || file == nullptr || nth == nullptr || what == nullptr) return;
  std::strncpy(g_fault.call, call, sizeof g_fault.call - 1);
  std::strncpy(g_fault.file, file, sizeof g_fault.file - 1);
  char* nth_end = nullptr;
  g_fault.nth = std::strtol(nth, &nth_end, 10);
  g_fault.and_later = *nth_end == '+';
  if (std::strncmp(what, "short", 5) == 0) {
    g_fault.action = Action::kShortWrite;
    if (std::strncmp(what, "short-then-", 11) == 0) {
      g_fault.then_error_number = std::atoi(what + 11);
    }
  } else if (std::strcmp(what, "zero") == 0) {
    g_fault.action = Action::kZero;
  } else if (std::strncmp(what, "cut-", 4) == 0) {
    g_fault.action = Action::kCut;
    g_fault.cut_length = std::strtol(what + 4, nullptr, 10);
  } else if (std::strcmp(what, "rewrite") == 0) {
    g_fault.action = Action::kRewrite;
  } else if (std::strcmp(what, "append") == 0) {
    g_fault.action = Action::kAppendKeepingTime;
  } else if (std::strcmp(what, "nudge") == 0) {
    g_fault.action = Action::kNudge;
  } else if (std::strcmp(what, "chmod") == 0) {
    g_fault.action = Action::kChmod;
  } else {
    g_fault.error_number = std::atoi(what);
  }
}

bool FailsWithError() { return g_fault.action == Action::kError && g_fault.error_number != 0; }

// Whether `call` is one of the fault's calls, which "+" joins.
bool IsFaultCall(const char* call) {
  const std::size_t length = std::strlen(call);
  for (const char* p = g_fault.call; *p != '\0';) {
    const char* end = std::strchr(p, '+');
    const std::size_t size = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
    if (size == length && std::strncmp(p, call, size) == 0) return true;
    if (end == nullptr) break;
    p = end + 1;
  }
  return false;
}

// True when this call is the one to fail.
bool Strikes(const char* call, const char* file) {
  Parse();
  if (file == nullptr || !IsFaultCall(call) || std::strcmp(file, g_fault.file) != 0) {
    return false;
  }
  // Atomic: several threads may make the same call at once.
  const long seen = __atomic_add_fetch(&g_fault.seen, 1, __ATOMIC_RELAXED);
  return seen == g_fault.nth || (g_fault.and_later && seen > g_fault.nth);
}

// True, with errno set, when this call on `fd` is the one to fail with an
// error number.
bool FailsNow(const char* call, int fd) {
  if (!Strikes(call, FileOf(fd)) || !FailsWithError()) return false;
  errno = g_fault.error_number;
  return true;
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// NOTESUM_BAD_BYTE: the offset, -1 for none, and its error number.
long long g_bad_byte = -1;
int g_bad_byte_error = 0;

__attribute__((constructor)) void ParseBadByte() {
  const char* spec = std::getenv("NOTESUM_BAD_BYTE");
  if (spec == nullptr) return;
  char* end = nullptr;
  g_bad_byte = std::strtoll(spec, &end, 10);
  g_bad_byte_error = *end == ':' ? std::atoi(end + 1) : 5;
}

// True, with errno set, when a read of `size` bytes of input.txt at
// `offset` would take in the bad byte.
bool TakesInTheBadByte(int fd, long long offset, size_t size) {
  if (g_bad_byte < 0 || FileOf(fd) == nullptr || FileOf(fd)[0] != 'i') return false;
  if (g_bad_byte < offset || g_bad_byte >= offset + static_cast<long long>(size)) return false;
  errno = g_bad_byte_error;
  return true;
}

// What reads and preads of input.txt returned, for NOTESUM_READ_LOG.
long long g_read_bytes = 0;
long long g_read_calls = 0;
long long g_pread_bytes = 0;
long long g_pread_calls = 0;

ssize_t Counted(int fd, ssize_t got, long long& bytes, long long& calls) {
  if (FileOf(fd) != nullptr && FileOf(fd)[0] == 'i') {
    __atomic_add_fetch(&calls, 1, __ATOMIC_RELAXED);
    if (got > 0) __atomic_add_fetch(&bytes, got, __ATOMIC_RELAXED);
  }
  return got;
}

__attribute__((destructor)) void WriteReadLog() {
  const char* path = std::getenv("NOTESUM_READ_LOG");
  if (path == nullptr) return;
  char text[128];
  std::snprintf(text, sizeof text, "read %lld %lld pread %lld %lld", g_read_bytes, g_read_calls,
                g_pread_bytes, g_pread_calls);
  const int out =
      Next<int (*)(const char*, int, ...)>("open")(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return;
  Next<ssize_t (*)(int, const void*, size_t)>("write")(out, text, std::strlen(text));
  Next<int (*)(int)>("close")(out);
}

const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

int OpenCommon(const char* name, const char* path, int flags, mode_t mode) {
  const char* base = BaseName(path);
  const bool input = std::strcmp(base, "input.txt") == 0;
  const bool output = std::strcmp(base, "output.txt") == 0;
  if ((input || output) && Strikes("open", base) && FailsWithError()) {
    errno = g_fault.error_number;
    return -1;
  }
  const int fd = Next<int (*)(const char*, int, ...)>(name)(path, flags, mode);
  if (fd >= 0 && input) g_tracked_fd[0] = fd;
  if (fd >= 0 && output) g_tracked_fd[1] = fd;
  return fd;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) != 0 ? va_arg(args, mode_t) : 0;
  va_end(args);
  return OpenCommon("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) != 0 ? va_arg(args, mode_t) : 0;
  va_end(args);
  return OpenCommon("open64", path, flags, mode);
}

// Another program cuts input.txt short while the run reads it.
static void CutInput() {
  using Open = int (*)(const char*, int, ...);
  const int fd = Next<Open>("open")("input.txt", O_WRONLY);
  if (fd < 0 || Next<int (*)(int, off_t)>("ftruncate")(fd, g_fault.cut_length) != 0) std::abort();
  Next<int (*)(int)>("close")(fd);
}

// Another program rewrites input.txt in place while the run reads it.
static void RewriteInput() {
  using Open = int (*)(const char*, int, ...);
  const int fd = Next<Open>("open")("input.txt", O_RDWR);
  if (fd < 0) std::abort();
  static char bytes[1 << 22];
  const ssize_t got = pread(fd, bytes, sizeof bytes, 0);
  if (got <= 0) std::abort();
  for (ssize_t i = 0; i + 1 < got; ++i) {
    if (bytes[i] == '/' && bytes[i + 1] == '4') bytes[i + 1] = '2';
  }
  if (pwrite(fd, bytes, static_cast<size_t>(got), 0) != got) std::abort();
  Next<int (*)(int)>("close")(fd);
}

// A writer that adds to input.txt and then restores its modification time,
// as copying tools that keep times do.
static void AppendKeepingTime(int fd) {
  struct stat before;
  if (Next<int (*)(int, struct stat*)>("fstat")(fd, &before) != 0) std::abort();
  const int out = Next<int (*)(const char*, int, ...)>("open")("input.txt", O_WRONLY | O_APPEND);
  if (out < 0 || Next<ssize_t (*)(int, const void*, size_t)>("write")(out, "1/4\n", 4) != 4) {
    std::abort();
  }
  Next<int (*)(int)>("close")(out);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  if (futimens(fd, times) != 0) std::abort();
}

// The same second, one nanosecond on (or back, at the end of a second).
static void NudgeModificationTime(int fd) {
  struct stat now;
  if (Next<int (*)(int, struct stat*)>("fstat")(fd, &now) != 0) std::abort();
  timespec times[2] = {now.st_atim, now.st_mtim};
  times[1].tv_nsec += times[1].tv_nsec < 999999999 ? 1 : -1;
  if (futimens(fd, times) != 0) std::abort();
}

ssize_t read(int fd, void* buffer, size_t size) {
  if (g_bad_byte >= 0 && FileOf(fd) != nullptr) {
    const long long at = Next<off_t (*)(int, off_t, int)>("lseek")(fd, 0, SEEK_CUR);
    if (TakesInTheBadByte(fd, at, size)) return Counted(fd, -1, g_read_bytes, g_read_calls);
  }
  if (Strikes("read", FileOf(fd))) {
    if (FailsWithError()) {
      errno = g_fault.error_number;
      return -1;
    }
    if (g_fault.action == Action::kZero) return Counted(fd, 0, g_read_bytes, g_read_calls);
    if (g_fault.action == Action::kCut) CutInput();
    if (g_fault.action == Action::kShortWrite) size = size / 2 > 0 ? size / 2 : size;
    if (g_fault.action == Action::kRewrite) RewriteInput();
    if (g_fault.action == Action::kAppendKeepingTime) AppendKeepingTime(fd);
    if (g_fault.action == Action::kChmod && fchmod(fd, 0600) != 0) std::abort();
    if (g_fault.action == Action::kNudge) NudgeModificationTime(fd);
  }
  return Counted(fd, Next<ssize_t (*)(int, void*, size_t)>("read")(fd, buffer, size), g_read_bytes,
                 g_read_calls);
}

// For a pread of `size` bytes at `offset`: -1 with errno set when it fails,
// 0 when it reads nothing, otherwise 1 to go on, with the size it reads,
// after a cut if that is the fault.
static int PreadFault(int fd, size_t& size, long long offset) {
  if (TakesInTheBadByte(fd, offset, size)) return -1;
  if (!Strikes("pread", FileOf(fd))) return 1;
  if (FailsWithError()) {
    errno = g_fault.error_number;
    return -1;
  }
  if (g_fault.action == Action::kShortWrite) size = size / 2 > 0 ? size / 2 : size;
  if (g_fault.action == Action::kZero) return 0;
  if (g_fault.action == Action::kCut) CutInput();
  return 1;
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  if (const int fault = PreadFault(fd, size, offset); fault <= 0) {
    return Counted(fd, fault, g_pread_bytes, g_pread_calls);
  }
  return Counted(fd,
                 Next<ssize_t (*)(int, void*, size_t, off_t)>("pread")(fd, buffer, size, offset),
                 g_pread_bytes, g_pread_calls);
}

ssize_t pread64(int fd, void* buffer, size_t size, off64_t offset) {
  if (const int fault = PreadFault(fd, size, offset); fault <= 0) {
    return Counted(fd, fault, g_pread_bytes, g_pread_calls);
  }
  return Counted(
      fd, Next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64")(fd, buffer, size, offset),
      g_pread_bytes, g_pread_calls);
}

off_t lseek(int fd, off_t offset, int whence) {
  if (FailsNow("lseek", fd)) return -1;
  return Next<off_t (*)(int, off_t, int)>("lseek")(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
  if (FailsNow("lseek", fd)) return -1;
  return Next<off64_t (*)(int, off64_t, int)>("lseek64")(fd, offset, whence);
}

int fstat(int fd, struct stat* st) {
  if (FailsNow("fstat", fd)) return -1;
  return Next<int (*)(int, struct stat*)>("fstat")(fd, st);
}

int fstatfs(int fd, struct statfs* st) {
  if (FailsNow("fstatfs", fd)) return -1;
  return Next<int (*)(int, struct statfs*)>("fstatfs")(fd, st);
}

int fstatfs64(int fd, struct statfs64* st) {
  if (FailsNow("fstatfs", fd)) return -1;
  return Next<int (*)(int, struct statfs64*)>("fstatfs64")(fd, st);
}

int ftruncate(int fd, off_t length) {
  if (FailsNow("ftruncate", fd)) return -1;
  return Next<int (*)(int, off_t)>("ftruncate")(fd, length);
}

int ftruncate64(int fd, off_t length) {
  if (FailsNow("ftruncate", fd)) return -1;
  return Next<int (*)(int, off_t)>("ftruncate64")(fd, length);
}

int flock(int fd, int operation) {
  if (FailsNow("flock", fd)) return -1;
  return Next<int (*)(int, int)>("flock")(fd, operation);
}

// Every command takes at most one argument, an integer or a pointer, which
// is passed on as the C library's own wrapper reads it.
int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (FailsNow("fcntl", fd)) return -1;
  return Next<int (*)(int, int, ...)>("fcntl")(fd, command, argument);
}

int fcntl64(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (FailsNow("fcntl", fd)) return -1;
  return Next<int (*)(int, int, ...)>("fcntl64")(fd, command, argument);
}

// What output.txt holds when the report goes out.
static void RecordOutputAtReport() {
  static bool recorded = false;
  const char* path = std::getenv("NOTESUM_OUTPUT_AT_REPORT");
  if (recorded || path == nullptr) return;
  recorded = true;
  char text[32] = "closed";
  struct stat st;
  if (g_tracked_fd[1] >= 0 &&
      Next<int (*)(int, struct stat*)>("fstat")(g_tracked_fd[1], &st) == 0) {
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(st.st_size));
  } else if (stat("output.txt", &st) == 0) {
    std::snprintf(text, sizeof text, "closed %lld", static_cast<long long>(st.st_size));
  }
  const int out = Next<int (*)(const char*, int, ...)>("open")(path, O_WRONLY | O_CREAT, 0644);
  if (out < 0) std::abort();
  Next<ssize_t (*)(int, const void*, size_t)>("write")(out, text, std::strlen(text));
  Next<int (*)(int)>("close")(out);
}

ssize_t write(int fd, const void* buffer, size_t size) {
  if (fd == 2) RecordOutputAtReport();
  const char* file = fd == 2 ? "stderr" : FileOf(fd);
  const bool strikes = Strikes("write", file);
  if (!strikes && g_fault.then_error_number != 0 && g_fault.seen > g_fault.nth && file != nullptr &&
      std::strcmp(file, g_fault.file) == 0) {
    errno = g_fault.then_error_number;
    return -1;
  }
  if (strikes) {
    if (FailsWithError()) {
      errno = g_fault.error_number;
      return -1;
    }
    if (g_fault.action == Action::kShortWrite) size = size / 2 > 0 ? size / 2 : size;
    if (g_fault.action == Action::kZero) return 0;
  }
  return Next<ssize_t (*)(int, const void*, size_t)>("write")(fd, buffer, size);
}

int close(int fd) {
  const char* file = FileOf(fd);
  if (file != nullptr) {
    g_tracked_fd[file[0] == 'i' ? 0 : 1] = -1;
  }
  const bool strikes = Strikes("close", file);
  const int result = Next<int (*)(int)>("close")(fd);
  if (strikes && FailsWithError()) {
    // Linux releases the descriptor even when close reports an error.
    errno = g_fault.error_number;
    return -1;
  }
  return result;
}

}  // extern "C"
