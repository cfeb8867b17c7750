// The floor under a parallel note loop: reads a file by pread with T threads
// and only counts its LFs. Threads claim fixed-size pieces in file order from
// one atomic counter and read each through a buffer of their own, as the note
// loop's workers do; what is left of a run beside it is the per-line work and
// the join.
//
//   notesum_pread_floor [--threads T] [--piece BYTES[K|M]] [--buffer BYTES[K|M]] [--check] [FILE]
//
// FILE defaults to input.txt, T to as many threads as pay on a file of its
// size (ThreadsFor), pieces to 1 MiB, buffers to 32 KiB. Prints the number
// of LFs. --check also counts them with one thread and plain read, and fails
// unless the two agree.
//
// The best this machine allows, so that it is a floor: each thread's buffer
// lies in a region of its own, made present by the thread before its first
// pread (app/worker_memory.h, as the note loop's workers have), never
// faulted under a lock another thread takes; 32 KiB stays in the cache
// between the copy and the count; nothing is freed before the process ends;
// and no more threads than the file's size pays for.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/worker_memory.h"

namespace {

[[noreturn]] void Fail(const char* what, const char* detail) {
  std::fprintf(stderr, "notesum_pread_floor: %s: %s\n", what, detail);
  std::exit(2);
}

// The count itself, built for AVX2 as well where the processor has it, as the
// note loop is.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
std::uint64_t
CountLineFeeds(const unsigned char* bytes, std::size_t size) {
  // 32 byte-wide counters, each taking at most 255 compares before they are
  // summed: one compare and one subtract per 32 bytes.
  using Bytes = unsigned char __attribute__((vector_size(32)));
  constexpr std::size_t kWidth = sizeof(Bytes);
  std::uint64_t count = 0;
  while (size >= kWidth) {
    Bytes counters = {};
    const std::size_t rounds = size / kWidth < 255 ? size / kWidth : 255;
    for (std::size_t i = 0; i < rounds; ++i) {
      Bytes chunk;
      std::memcpy(&chunk, bytes, kWidth);
      // A lane that matches is all ones: minus one.
      counters -= reinterpret_cast<Bytes>(chunk == '\n');
      bytes += kWidth;
    }
    size -= rounds * kWidth;
    for (std::size_t lane = 0; lane < kWidth; ++lane) count += counters[lane];
  }
  for (std::size_t i = 0; i < size; ++i) count += bytes[i] == '\n' ? 1u : 0u;
  return count;
}

// The LFs of [offset, offset + size), or of what of it the file still holds.
std::uint64_t CountPiece(int fd, unsigned char* buffer, std::size_t buffer_size,
                         std::uint64_t offset, std::uint64_t size) {
  std::uint64_t count = 0;
  while (size > 0) {
    const std::size_t want = size < buffer_size ? static_cast<std::size_t>(size) : buffer_size;
    const ssize_t got = pread(fd, buffer, want, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail("pread", std::strerror(errno));
    }
    if (got == 0) break;
    count += CountLineFeeds(buffer, static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
    size -= static_cast<std::uint64_t>(got);
  }
  return count;
}

// A thread's own, in its region: its buffer stays in the cache between the
// copy and the count, and is present before the first pread.
struct Counter {
  std::atomic<std::uint64_t>* next;
  std::uint64_t pieces;
  std::size_t piece;
  std::size_t buffer_size;
  int fd;
  std::atomic<std::uint64_t>* total;
};

void Count(void* place, void* arg) {
  const Counter& c = *static_cast<const Counter*>(arg);
  auto* const buffer = static_cast<unsigned char*>(place);
  std::uint64_t count = 0;
  for (;;) {
    const std::uint64_t claimed = c.next->fetch_add(1, std::memory_order_relaxed);
    if (claimed >= c.pieces) break;
    count += CountPiece(c.fd, buffer, c.buffer_size, claimed * c.piece, c.piece);
  }
  c.total->fetch_add(count, std::memory_order_relaxed);
}

// The threads that pay on a file of `size` bytes: one for every
// kBytesPerThread, rounded up, at most `cpus`. Chosen by measurement, in
// bench/README.md.
constexpr std::uint64_t kBytesPerThread = std::uint64_t{6} << 20;
unsigned ThreadsFor(std::uint64_t size, unsigned cpus) {
  const std::uint64_t by_size = (size + kBytesPerThread - 1) / kBytesPerThread;
  return static_cast<unsigned>(by_size < cpus ? (by_size > 0 ? by_size : 1) : cpus);
}

std::uint64_t CountInParallel(int fd, std::uint64_t file_size, unsigned threads, std::size_t piece,
                              std::size_t buffer_size) {
  const std::uint64_t pieces = (file_size + piece - 1) / piece;
  // A thread costs its start even when it finds no piece left.
  if (pieces < threads) threads = pieces > 0 ? static_cast<unsigned>(pieces) : 1;
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> total{0};
  const Counter counter{&next, pieces, piece, buffer_size, fd, &total};
  // The regions are not given back: the process ends right after.
  auto* const memory =
      new notesum::WorkerMemory(static_cast<int>(threads), buffer_size, buffer_size);
  if (memory->Commit() != static_cast<int>(threads) ||
      memory->Start(Count, const_cast<Counter*>(&counter)) != static_cast<int>(threads)) {
    Fail("threads", "cannot start them all");
  }
  memory->Join();
  return total.load();
}

std::uint64_t CountByRead(const char* path) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) Fail(path, std::strerror(errno));
  std::vector<unsigned char> buffer(1 << 20);
  std::uint64_t count = 0;
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail("read", std::strerror(errno));
    }
    if (got == 0) break;
    count += CountLineFeeds(buffer.data(), static_cast<std::size_t>(got));
  }
  close(fd);
  return count;
}

unsigned long long Number(const char* flag, const char* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text) Fail(flag, "not a number");
  if (*end == 'K' || *end == 'k') {
    value <<= 10;
    ++end;
  } else if (*end == 'M' || *end == 'm') {
    value <<= 20;
    ++end;
  }
  if (*end != '\0' || value == 0) Fail(flag, "expects a positive number");
  return value;
}

unsigned AffinityCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 0;  // by the file's size
  std::size_t piece = std::size_t{1} << 20;
  std::size_t buffer_size = std::size_t{32} << 10;
  bool check = false;
  const char* path = "input.txt";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--threads" || arg == "--piece" || arg == "--buffer") && i + 1 < argc) {
      const unsigned long long value = Number(argv[i], argv[i + 1]);
      ++i;
      if (arg == "--threads") {
        if (value > 1024) Fail("--threads", "at most 1024");
        threads = static_cast<unsigned>(value);
      } else {
        const std::size_t most =
            arg == "--piece" ? std::size_t{1} << 30 : notesum::WorkerMemory::kMaxPlaceBytes;
        if (value > most) Fail(argv[i - 1], "too large");
        (arg == "--piece" ? piece : buffer_size) = static_cast<std::size_t>(value);
      }
    } else if (arg == "--check") {
      check = true;
    } else if (!arg.starts_with("-")) {
      path = argv[i];
    } else {
      Fail(argv[i], "usage: [--threads T] [--piece BYTES] [--buffer BYTES] [--check] [FILE]");
    }
  }
  const int fd = open(path, O_RDONLY);
  if (fd < 0) Fail(path, std::strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0) Fail(path, std::strerror(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (threads == 0) threads = ThreadsFor(size, AffinityCpus());
  const std::uint64_t count = CountInParallel(fd, size, threads, piece, buffer_size);
  close(fd);
  std::printf("%llu\n", static_cast<unsigned long long>(count));
  if (check) {
    const std::uint64_t expected = CountByRead(path);
    if (expected != count) {
      std::fprintf(stderr, "notesum_pread_floor: %llu LFs by %u threads, %llu by one\n",
                   static_cast<unsigned long long>(count), threads,
                   static_cast<unsigned long long>(expected));
      return 1;
    }
  }
  return 0;
}
