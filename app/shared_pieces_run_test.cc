// The real binary on files big enough for the note loop to share them among
// the CPUs: what it writes, reports and returns is what the one-thread loop
// would, whatever the preads do.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/block_reader.h"
#include "app/end_to_end.h"
#include "app/parallel_loop.h"

namespace notesum::end_to_end {
namespace {

// About 12 MiB of notes after the count line, or 4 bytes a line for
// `lines`: past the threshold of the shared loop, a dozen pieces.
// `bad_line` puts `bad` there, an invalid line unless said otherwise.
std::string BigNotes(int count, int bad_line = -1, const char* bad = "1/4x\n",
                     int lines = 3000000) {
  std::string bytes = std::to_string(count) + "\n";
  bytes.reserve(static_cast<std::size_t>(lines) * 4 + 16);
  for (int i = 0; i < lines; ++i) {
    bytes += i == bad_line ? bad : (i % 3 == 0 ? "1/8\n" : "1/4\n");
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

constexpr auto kBlock = static_cast<off_t>(BlockReader::kBufferSize);

// What the reads of input.txt returned in a run, from the fault library's
// log: bytes by read() on the main thread's stream, bytes by pread() in the
// pieces.
struct ReadsOfARun {
  Outcome outcome;
  long long read_bytes = -1;
  long long pread_bytes = -1;
  long long pread_calls = -1;
};

// Runs the program over the input.txt of `folder`, under the fault library
// with `environment`, on every CPU or on one (the one-thread run).
ReadsOfARun RunIn(const TempFolder& folder, const std::vector<std::string>& environment,
                  bool one_cpu = false) {
  ChildOptions options;
  options.environment = {"LD_PRELOAD=" NOTESUM_FAULT_LIBRARY,
                         "NOTESUM_READ_LOG=" + folder.File("reads")};
  options.environment.insert(options.environment.end(), environment.begin(), environment.end());
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) != 0) std::abort();
  if (one_cpu) {
    // The program's workers take the CPUs of the thread that starts it.
    cpu_set_t one;
    CPU_ZERO(&one);
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof one, &one) != 0) std::abort();
  }
  ReadsOfARun run;
  run.outcome.child = RunChild(kBinary, folder.path(), options);
  if (one_cpu && sched_setaffinity(0, sizeof all, &all) != 0) std::abort();
  run.outcome.output = folder.Read("output.txt");
  std::istringstream log(folder.Read("reads").value_or(""));
  std::string word;
  long long read_calls = 0;
  log >> word >> run.read_bytes >> read_calls >> word >> run.pread_bytes >> run.pread_calls;
  return run;
}

TEST(SharedPiecesRunTest, ABigFileGivesTheExactTotal) {
  // The premise: the file is shared.
  ASSERT_GT(static_cast<off_t>(BigNotes(0).size()), kParallelSettings.threshold);
  // 1000000 eighths and 2000000 quarters.
  const Outcome o = RunWithInput(BigNotes(3000000));
  ExpectTotal(o, "625000 1");
  // The count's last line in a middle piece, past the threshold so that it
  // is shared, and past the last line.
  ExpectTotal(RunWithInput(BigNotes(2500000)), "2083333 4");
  ExpectReport(RunWithInput(BigNotes(3000001)).child, "EConvertError",
               "'''' is not a valid integer value.");
}

TEST(SharedPiecesRunTest, AFailedPreadIsNeverSeen) {
  // A pread that fails in a piece leaves that piece to the one-thread
  // loop, which reads it again; the user sees the run without the fault.
  // Every pread failing ("1+") leaves every piece to it, each from where
  // the one before it ends.
  for (const std::string nth : {"1", "2", "3", "7", "20", "1+"}) {
    for (const std::string& input : {BigNotes(3000000), BigNotes(3000000, 1800000), BigNotes(1000),
                                     BigNotes(2800000, 2900000)}) {
      SCOPED_TRACE("pread " + nth + ", input of " + std::to_string(input.size()));
      const Runs runs = RunBoth(input, "pread:input.txt:" + nth + ":5");
      ExpectSame(runs.faulted, runs.plain);
    }
  }
  // Nor one that finds the end of the file before its end: the file is
  // whole, and the one-thread loop reads the piece again.
  for (const int nth : {1, 3, 20}) {
    SCOPED_TRACE("pread " + std::to_string(nth) + " finds the end");
    const Runs runs =
        RunBoth(BigNotes(3000000), "pread:input.txt:" + std::to_string(nth) + ":zero");
    ExpectSame(runs.faulted, runs.plain);
    ExpectTotal(runs.faulted, "625000 1");
  }
  // An interrupted pread is retried.
  const Runs interrupted = RunBoth(BigNotes(3000000), "pread:input.txt:2:4");
  ExpectSame(interrupted.faulted, interrupted.plain);
  ExpectTotal(interrupted.faulted, "625000 1");
}

TEST(SharedPiecesRunTest, AnInputCutShortWhileItIsSharedIsAChangedInput) {
  // Cut while the pieces read it, or once they have handed over to the
  // one-thread loop: either way the reading ends before the size at open,
  // and the run stops at the changed-input check, as one thread would.
  if (UsableCpus() < 2) GTEST_SKIP() << "one CPU: the pieces never run";
  std::optional<std::uint64_t> unchanged_check;
  {
    TempFolder folder;
    folder.Write("input.txt", BigInput());
    SetModifiedLongAgo(folder.File("input.txt"));
    unchanged_check = AddressOf(
        RunChild(kBinary, folder.path(), WithFault("read:input.txt:2:rewrite")).err, "EInOutError");
  }
  ASSERT_TRUE(unchanged_check);
  struct Case {
    const char* name;
    std::string input;
    std::string fault;
  };
  const std::string plain = BigNotes(3000000);
  // A valid line the pieces leave to one thread: the hand-over is there.
  const std::string handed_over = BigNotes(3000000, 600000, "0/4\n");
  const Case cases[] = {
      {"cut at the first piece's read", plain, "pread:input.txt:1:cut-6000000"},
      {"cut at a later piece's read", plain, "pread:input.txt:5:cut-6000000"},
      {"cut at a late piece's read", plain, "pread:input.txt:12:cut-11000001"},
      {"cut after a hand-over", handed_over, "read:input.txt:2:cut-11000001"},
      {"a read after a hand-over finds the end", handed_over, "read:input.txt:2:zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    folder.Write("input.txt", c.input);
    const ChildResult child = RunChild(kBinary, folder.path(), WithFault(c.fault));
    ExpectReport(child, "EInOutError", "I/O error 32.");
    EXPECT_EQ(AddressOf(child.err, "EInOutError"), unchanged_check)
        << "not stopped at the changed-input check";
    EXPECT_EQ(folder.Read("output.txt"), "");
  }
  // Without the cut, the hand-over gives the total.
  ExpectTotal(RunWithInput(handed_over), "4999999 8");
}

TEST(SharedPiecesRunTest, APreadShortOrInterruptedLosesNothingAndThePiecesStillDoTheWork) {
  // A pread that returns half of what it was asked for, in the middle of a
  // worker's range, or that is interrupted: the worker goes on from where
  // it ended, no byte skipped or read twice, and the pieces still add the
  // lines: the one-thread loop reads no more than the count line's block.
  TempFolder folder;
  folder.Write("input.txt", BigNotes(3000000));
  for (const std::string fault : {"short", "4"}) {
    for (const int nth : {1, 2, 3, 7, 20}) {
      SCOPED_TRACE("pread " + std::to_string(nth) + ": " + fault);
      const ReadsOfARun run =
          RunIn(folder, {"NOTESUM_FAULT=pread:input.txt:" + std::to_string(nth) + ":" + fault});
      ExpectTotal(run.outcome, "625000 1");
      EXPECT_LE(run.read_bytes, kBlock);
      EXPECT_GT(run.pread_calls, 0);
    }
  }
}

TEST(SharedPiecesRunTest, AFileWhoseOffsetsCannotBeUsedIsStreamedAsByOneThread) {
  // lseek and pread fail with ESPIPE, as for a FUSE file opened
  // nonseekable: no piece is read, and the run streams the file.
  TempFolder folder;
  folder.Write("input.txt", BigNotes(3000000));
  const ReadsOfARun run = RunIn(folder, {"NOTESUM_FAULT=lseek+pread:input.txt:1+:29"});
  ExpectTotal(run.outcome, "625000 1");
  EXPECT_EQ(run.pread_calls, 0);
  EXPECT_EQ(run.read_bytes, 12000008);
}

TEST(SharedPiecesRunTest, ASmallCountInABigFileReadsWhatOneThreadReads) {
  // The count's lines end within the first blocks, as the lines of the
  // first one tell: not worth a piece.
  TempFolder folder;
  for (const int count : {5, 30000, 500000}) {
    SCOPED_TRACE(count);
    folder.Write("input.txt", BigNotes(count));
    const ReadsOfARun one = RunIn(folder, {}, true);
    const ReadsOfARun shared = RunIn(folder, {});
    ExpectSame(shared.outcome, one.outcome);
    EXPECT_LE(shared.read_bytes + shared.pread_bytes, one.read_bytes + 2 * kBlock);
  }
  // And a count that takes more than the threshold is shared.
  folder.Write("input.txt", BigNotes(2500000));
  EXPECT_GT(RunIn(folder, {}).pread_calls, 0);
}

TEST(SharedPiecesRunTest, ACountOfNoLinesReadsNothingAfterItsLine) {
  // The count line fills the first block exactly and a bad byte follows:
  // a count of 0 or less reads no note line, so no block after it either.
  for (const std::string count : {"0", "-1"}) {
    SCOPED_TRACE(count);
    TempFolder folder;
    std::string input = count;
    input.resize(static_cast<std::size_t>(kBlock) - 1, ' ');
    input += '\n';
    input += Repeat("1/4\n", 1000);
    folder.Write("input.txt", input);
    const ReadsOfARun run = RunIn(folder, {"NOTESUM_BAD_BYTE=" + std::to_string(kBlock) + ":5"});
    ExpectTotal(run.outcome, "0 1");
  }
}

TEST(SharedPiecesRunTest, AReadFailsAfterAHandOverWhereItFailsTheOneThreadRun) {
  // A bad byte that fails every read taking it in, at every block after the
  // one-thread loop's walk takes over, before and after the count's last
  // line, and past that line in its own block: the one-thread run meets it
  // wherever the blocks it reads take it in, and so does the shared one,
  // whose walk reads those same blocks, and which reads on to the end of
  // the last counted line's block where the pieces added that line.
  // A count of 8 digits, leading zeros and all, so that every count keeps
  // the offsets where they are.
  const std::string input = "00000000" + BigNotes(0).substr(1);
  const std::size_t start = input.find('\n') + 1;
  // The count ending with a piece past the threshold, so that it is shared:
  // its last line's LF is the first at or after the ninth piece's end.
  const std::size_t piece_end =
      input.find('\n', start + 9 * static_cast<std::size_t>(kParallelSettings.piece_size)) + 1;
  // A line the workers leave alone some way before the count ends, where
  // the walk takes over for one line, and the count ending soon after it.
  const std::size_t odd = input.find('\n', piece_end + 5 * static_cast<std::size_t>(kBlock)) + 1;
  // The lines are 4 bytes long and begin 1 byte after a multiple of 4, as
  // the count line is 9 bytes; so do the workers' blocks, which begin at a
  // piece's nominal start, 9 bytes past a multiple of a block. The 80th
  // block, in the tenth piece, holds a line in its first bytes, a pieces'
  // block ends 9 bytes into it, and the count ends there, before a line
  // left alone: the pieces add the count's last line and read nothing more
  // of the block, which the one-thread run reads whole.
  const std::size_t edge = 80 * static_cast<std::size_t>(kBlock) + 5;
  ASSERT_EQ(input[edge - 1], '\n') << "the premise: a line ends there";
  ASSERT_EQ(input[edge - 5], '\n') << "the premise: a line of 4 bytes";
  // With a count line of 8 bytes, lines end on a block's end: the 85th
  // block's last line ends the count, before a line left alone, and the
  // one-thread run reads nothing after it.
  const std::string input_8 = input.substr(1);
  const std::size_t block_end = 85 * static_cast<std::size_t>(kBlock);
  ASSERT_EQ(input_8[block_end - 1], '\n') << "the premise: a line ends there";
  struct Case {
    const char* name;
    const std::string& input;
    std::size_t odd;        // the line "0/4" begins here, or npos
    std::size_t count_end;  // just after the count's last line
  };
  const Case cases[] = {
      {"the count ends with a joined piece", input, std::string::npos, piece_end},
      {"the count ends at a line left alone, early in a block", input, edge, edge},
      {"the count ends at a line left alone, at a block's start", input_8, block_end, block_end},
      {"the walk takes over a line before the count ends", input, odd,
       input.find('\n', odd + static_cast<std::size_t>(kBlock) + 1000) + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.input;
    const std::size_t notes = c.input.find('\n') + 1;
    if (c.odd != std::string::npos) bytes.replace(c.odd, 3, "0/4");
    const auto count = std::count(bytes.begin() + static_cast<std::ptrdiff_t>(notes),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(c.count_end), '\n');
    const std::string digits = std::to_string(count);
    bytes.replace(notes - 1 - digits.size(), digits.size(), digits);
    TempFolder folder;
    folder.Write("input.txt", bytes);
    // Every block from the one before the walk takes over to the one after
    // the count's end, at its first and last byte and inside it; and the
    // bytes around the count's end.
    const auto from = static_cast<off_t>(c.odd != std::string::npos ? c.odd : c.count_end);
    const auto end = static_cast<off_t>(c.count_end);
    std::vector<off_t> bad;
    for (off_t block = from / kBlock - 1; block <= end / kBlock + 1; ++block) {
      for (const off_t at : {off_t{0}, off_t{1000}, kBlock - 1}) bad.push_back(block * kBlock + at);
    }
    for (const off_t at : {end - 1, end, end + 1, end + 100}) bad.push_back(at);
    int failed = 0;
    for (const off_t at : bad) {
      SCOPED_TRACE("bad byte at " + std::to_string(at) + ", the count ending at " +
                   std::to_string(end));
      const std::vector<std::string> fault = {"NOTESUM_BAD_BYTE=" + std::to_string(at) + ":5"};
      const ReadsOfARun one = RunIn(folder, fault, true);
      const ReadsOfARun shared = RunIn(folder, fault);
      ExpectSame(shared.outcome, one.outcome);
      EXPECT_GT(shared.pread_calls, 0) << "the premise: the pieces did the work";
      EXPECT_EQ(one.pread_calls, 0);
      if (one.outcome.child.exit_status != 0) ++failed;
    }
    // The premise: the bad byte fails some runs, and not others.
    EXPECT_GT(failed, 0);
    EXPECT_LT(failed, static_cast<int>(bad.size()));
  }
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

// The first two CPUs of `all`, or its one CPU.
cpu_set_t FirstTwoCpusOf(const cpu_set_t& all) {
  cpu_set_t two;
  CPU_ZERO(&two);
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &two);
  }
  return two;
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
  const std::string input = BigNotes(7500000, -1, "1/4x\n", 7500000);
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
  // On two CPUs, one region refused leaves one worker, which still shares
  // the file.
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const cpu_set_t two = FirstTwoCpusOf(all);
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  for (const char* fault : {"mprotect-1", "mprotect-2"}) {
    SCOPED_TRACE(fault);
    ChildOptions options = WithMemoryFault(fault);
    options.environment.push_back("NOTESUM_MEMORY_FAULT_COUNTS=" + counts_file);
    ExpectTotal(RunWithInput(input, options), "1562500 1");
    EXPECT_EQ(counts.Read("counts").value_or(""), "mprotect 2 madvise 1");
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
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
  const cpu_set_t two = FirstTwoCpusOf(all);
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
