// The real binary on files big enough for the note loop to share them among
// the CPUs: what it writes, reports and returns is what the one-thread loop
// would, whatever the preads do.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "app/end_to_end.h"
#include "app/parallel_loop.h"

namespace notesum::end_to_end {
namespace {

// About 12 MiB of notes after the count line, or 4 bytes a line for
// `lines`: past the threshold of the shared loop, a dozen pieces.
// `bad_line` puts an invalid line there.
std::string BigNotes(int count, int bad_line = -1, int lines = 3000000) {
  std::string bytes = std::to_string(count) + "\n";
  bytes.reserve(static_cast<std::size_t>(lines) * 4 + 16);
  for (int i = 0; i < lines; ++i) {
    bytes += i == bad_line ? "1/4x\n" : (i % 3 == 0 ? "1/8\n" : "1/4\n");
  }
  return bytes;
}

// What the run gives with a fault, and without one.
struct Runs {
  Outcome faulted;
  Outcome plain;
};
Runs RunBoth(const std::string& input, const std::string& fault) {
  return {RunWithInput(input, WithFault(fault)), RunWithInput(input)};
}

void ExpectSame(const Outcome& got, const Outcome& want) {
  EXPECT_EQ(got.child.exit_status, want.child.exit_status);
  EXPECT_EQ(got.child.err, want.child.err);
  EXPECT_EQ(got.output, want.output);
}

TEST(SharedPiecesRunTest, ABigFileGivesTheExactTotal) {
  // The premise: the file is shared.
  ASSERT_GT(static_cast<off_t>(BigNotes(0).size()), kParallelSettings.threshold);
  // 1000000 eighths and 2000000 quarters.
  const Outcome o = RunWithInput(BigNotes(3000000));
  ExpectTotal(o, "625000 1");
  // The count's last line in a middle piece, and past the last line.
  ExpectTotal(RunWithInput(BigNotes(2000000)), "3333333 8");
  ExpectReport(RunWithInput(BigNotes(3000001)).child, "EConvertError",
               "'''' is not a valid integer value.");
}

TEST(SharedPiecesRunTest, AFailedPreadIsNeverSeen) {
  // A pread that fails in a piece leaves that piece to the one-thread
  // loop, which reads it again; the user sees the run without the fault.
  for (const int nth : {1, 2, 3, 7, 20}) {
    for (const std::string& input : {BigNotes(3000000), BigNotes(3000000, 1800000), BigNotes(1000),
                                     BigNotes(2800000, 2900000)}) {
      SCOPED_TRACE("pread " + std::to_string(nth) + ", input of " + std::to_string(input.size()));
      const Runs runs = RunBoth(input, "pread:input.txt:" + std::to_string(nth) + ":5");
      ExpectSame(runs.faulted, runs.plain);
    }
  }
  // An interrupted pread is retried.
  const Runs interrupted = RunBoth(BigNotes(3000000), "pread:input.txt:2:4");
  ExpectSame(interrupted.faulted, interrupted.plain);
  ExpectTotal(interrupted.faulted, "625000 1");
}

TEST(SharedPiecesRunTest, AnInvalidLineIsReportedAsByOneThread) {
  // Its report, address included, is the one the one-thread loop gives on
  // a file too small to share.
  const Outcome big = RunWithInput(BigNotes(3000000, 2400000));
  const Outcome small = RunWithInput("3\n1/4\n1/4x\n1/8\n");
  ExpectReport(big.child, "EConvertError", "''4x'' is not a valid integer value.");
  EXPECT_EQ(big.child.err, small.child.err);
}

// Runs `input`, the BigNotes of 3000000 notes, with the memory fault
// "<prefix><nth>" for nth from 1 to 60: each gives the exact total or the
// out-of-memory report, never a signal. Returns how many gave the total.
int RunsGivingTheTotalUnderMemoryFaults(const std::string& input, const std::string& prefix) {
  int totals = 0;
  for (int nth = 1; nth <= 60; ++nth) {
    SCOPED_TRACE(prefix + std::to_string(nth));
    const Outcome o = RunWithInput(input, WithMemoryFault(prefix + std::to_string(nth)));
    EXPECT_EQ(o.child.signal, 0);
    if (o.child.exit_status == 0) {
      EXPECT_EQ(o.output, "625000 1");
      ++totals;
    } else {
      ExpectReport(o.child, "EOutOfMemory", "Out of memory.");
    }
  }
  return totals;
}

TEST(SharedPiecesRunTest, MemoryThatRunsOutAsTheThreadsStart) {
#if defined(NOTESUM_SANITIZED)
  GTEST_SKIP() << "the sanitizer runtime owns malloc";
#endif
  // From the nth request on every one fails: wherever that falls, among the
  // workers' memory and threads as well, the run gives the exact total or
  // the out-of-memory report, never a signal or a wrong total. A worker
  // that cannot start leaves its pieces to the others or to one thread.
  const std::string input = BigNotes(3000000);
  EXPECT_GT(RunsGivingTheTotalUnderMemoryFaults(input, ""), 0)
      << "the premise: some runs lose only the workers' memory";
}

TEST(SharedPiecesRunTest, ARequestForMemoryThatFailsAlone) {
#if defined(NOTESUM_SANITIZED)
  GTEST_SKIP() << "the sanitizer runtime owns malloc";
#endif
  // Memory short for one request, the later ones granted: wherever it
  // falls, the workers' list, a worker, its cache or its thread, the ring,
  // the run gives the exact total or the out-of-memory report, never a
  // signal. Whatever cannot be had is done without.
  const std::string input = BigNotes(3000000);
  EXPECT_GT(RunsGivingTheTotalUnderMemoryFaults(input, "only-"), 0)
      << "the premise: some runs lose only what they can do without";
}

TEST(SharedPiecesRunTest, ARegionThatCannotBeHad) {
#if defined(NOTESUM_SANITIZED)
  GTEST_SKIP() << "the sanitizer runtime owns the memory calls";
#endif
  // Each worker's region is charged, by mprotect, before any thread
  // starts, and made present by the worker, by madvise. One refused, the
  // first, a middle or the last: that worker is not started, the others
  // share the file. A kernel that cannot populate: each worker writes its
  // pages instead.
  // 30 MiB: enough bytes for a middle worker.
  const std::string input = BigNotes(7500000, -1, 7500000);
  const off_t after_count = static_cast<off_t>(input.size() - input.find('\n') - 1);
  const int workers = WorkersFor(after_count, kParallelSettings);
  if (workers < 3) GTEST_SKIP() << "too few CPUs for a middle worker";
  TempFolder counts;
  const std::string counts_file = counts.path() + "/counts";
  struct Case {
    std::string fault;
    int started;  // the workers that made their regions present
  };
  const std::vector<Case> cases = {
      {"mprotect-1", workers - 1},
      {"mprotect-" + std::to_string(workers / 2 + 1), workers - 1},
      {"mprotect-" + std::to_string(workers), workers - 1},
      {"mprotect-" + std::to_string(workers + 1), workers},
      {"no-populate", workers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ChildOptions options = WithMemoryFault(c.fault);
    options.environment.push_back("NOTESUM_MEMORY_FAULT_COUNTS=" + counts_file);
    ExpectTotal(RunWithInput(input, options), "1562500 1");
    EXPECT_EQ(counts.Read("counts").value_or(""),
              "mprotect " + std::to_string(workers) + " madvise " + std::to_string(c.started));
  }
}

TEST(SharedPiecesRunTest, OneWorkerLeftOnMorePiecesThanTheRingHolds) {
#if defined(NOTESUM_SANITIZED)
  GTEST_SKIP() << "the sanitizer runtime owns malloc";
#endif
  // On two CPUs the ring holds the records of two workers; memory that runs
  // out as the second starts leaves one, on a file of more pieces than
  // that. It runs ahead until the ring is full and then waits for room,
  // which only the join makes: the run must still end, with the total or
  // the out-of-memory report, wherever the memory runs out.
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &two);
  }
  if (CPU_COUNT(&two) < 2) GTEST_SKIP() << "one CPU: the pieces never run";
  const off_t pieces = off_t{kParallelSettings.records_per_worker} * 2 + 8;
  const auto quarters = static_cast<int>(pieces * kParallelSettings.piece_size / 4);
  std::string input = std::to_string(quarters) + "\n";
  input.reserve(static_cast<std::size_t>(quarters) * 4 + 16);
  for (int i = 0; i < quarters; ++i) input += "1/4\n";
  TempFolder folder;
  folder.Write("input.txt", input);
  input.clear();
  const std::string total = std::to_string(quarters / 4) + " 1";
  // The program's children, its workers, take the CPUs of the thread that
  // starts it.
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  int totals = 0;
  for (int nth = 1; nth <= 40; ++nth) {
    SCOPED_TRACE(nth);
    ChildOptions options = WithMemoryFault(std::to_string(nth));
    options.alarm_seconds = 15;
    const ChildResult child = RunChild(kBinary, folder.path(), options);
    EXPECT_EQ(child.signal, 0) << "a hung run ends by its alarm";
    if (child.signal != 0) break;
    if (child.exit_status == 0) {
      EXPECT_EQ(folder.Read("output.txt"), total);
      ++totals;
    } else {
      ExpectReport(child, "EOutOfMemory", "Out of memory.");
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_GT(totals, 0) << "the premise: some runs lose only the workers' memory";
}

}  // namespace
}  // namespace notesum::end_to_end
