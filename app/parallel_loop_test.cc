#include "app/parallel_loop.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/block_reader.h"
#include "app/files.h"
#include "app/io_result.h"
#include "app/loop_choice.h"
#include "app/note_loop.h"
#include "app/reading.h"
#include "errors/errors.h"
#include "testing/plain_total.h"
#include "testing/test_process.h"

namespace notesum {
namespace {

using namespace std::string_literals;
using testing_support::TempFolder;

struct LoopRun {
  std::string outcome;  // the total, or "<kind>: <message> at <raise point>"
  std::int64_t shared_lines = 0;
  std::int64_t bytes_read = -1;  // by the loop, all its threads; -1 where unknown
};

// The bytes that this process's reads have returned so far, or -1 where
// the system does not say.
std::int64_t BytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::int64_t value = -1;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

// A run of the note loop over `bytes` as input.txt, its count line read
// first, as the main sequence does: one thread, or with `settings`. A
// sparse tail of `zeros` bytes, never written, may follow the bytes; its
// blocks, and so the workers', may be smaller than a buffer.
LoopRun RunLoop(const std::string& bytes, const std::optional<ParallelSettings>& settings,
                off_t zeros = 0, std::size_t block_size = BlockReader::kBufferSize) {
  char path[] = "/tmp/notesum-parallel-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) std::abort();
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  if (zeros > 0 && ftruncate(fd, static_cast<off_t>(bytes.size()) + zeros) != 0) std::abort();
  close(fd);
  InputFile input;
  input.Open(path);
  unlink(path);
  if (TakeIoResult() != 0) std::abort();
  const auto reader = std::make_unique<BlockReader>(block_size);
  reader->Stream(input.Descriptor(), input.SizeAtOpen());
  LoopRun run;
  const auto count = static_cast<std::int32_t>(ReadNoteCount(*reader));
  if (TakeIoResult() != 0) std::abort();
  const auto loop = std::make_unique<NoteLoop>();
  const std::int64_t read_before = BytesReadSoFar();
  try {
    if (settings) {
      AddNoteLines(*reader, input, count, *loop, *settings, &run.shared_lines);
    } else {
      loop->AddLines(*reader, count);
    }
    const Fraction f = loop->Total();
    run.outcome = std::to_string(f.Numerator) + " " + std::to_string(f.Denominator);
  } catch (const Exception& e) {
    std::ostringstream text;
    text << e.KindName() << ": " << e.Message << " at " << std::hex << e.RaiseAddress;
    run.outcome = text.str();
  }
  if (read_before >= 0) run.bytes_read = BytesReadSoFar() - read_before;
  TakeIoResult();
  return run;
}

ParallelSettings Tiny(off_t piece_size, int records_per_worker = 64) {
  return {.threshold = 0,
          .piece_size = piece_size,
          .max_threads = 4,
          .records_per_worker = records_per_worker};
}

// Every outcome of the parallel loop is the one-thread loop's, raise point
// included; returns whether the pieces added any lines, or, on one CPU,
// where no piece ever runs, true: the premise cannot be had there.
bool ExpectSameRun(const std::string& bytes, off_t piece_size) {
  const LoopRun one = RunLoop(bytes, std::nullopt);
  const LoopRun shared = RunLoop(bytes, Tiny(piece_size));
  EXPECT_EQ(shared.outcome, one.outcome) << "pieces of " << piece_size;
  return shared.shared_lines > 0 || UsableCpus() < 2;
}

std::string Lines(const std::vector<std::string>& pool, int count, std::mt19937_64& rng) {
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes += pool[rng() % pool.size()] + "\n";
  return bytes;
}

const std::vector<std::string>& CommonLines() {
  static const std::vector<std::string> lines = {"1/4",  "1/8", "1/8.",  "1/16",   "3/16..", "1/2",
                                                 "1/12", "5/6", "1/4\r", "   1/4", "7/24..."};
  return lines;
}

TEST(ParallelLoopTest, PremiseThePiecesDoTheWork) {
  if (UsableCpus() < 2) GTEST_SKIP() << "one CPU: the pieces never run";
  std::mt19937_64 rng(1);
  const std::string notes = Lines(CommonLines(), 5000, rng);
  const LoopRun shared = RunLoop("5000\n" + notes, Tiny(256));
  const LoopRun one = RunLoop("5000\n" + notes, std::nullopt);
  EXPECT_EQ(shared.outcome, one.outcome);
  EXPECT_GT(shared.shared_lines, 4000) << "the last piece and the count's own are read one by one";
  // Below the threshold, or with one thread, nothing is shared, nor by the
  // loop that never shares.
  EXPECT_EQ(one.shared_lines, 0);
  EXPECT_EQ(RunLoop("5000\n" + notes, ParallelSettings{1 << 20, 256, 8, 64}).shared_lines, 0);
  EXPECT_EQ(RunLoop("5000\n" + notes, ParallelSettings{0, 256, 1, 64}).shared_lines, 0);
  // The shipped settings share a file whose rest is past their threshold,
  // and not one whose rest is just that.
  const auto at_threshold = static_cast<std::size_t>(kParallelSettings.threshold);
  std::string rest(at_threshold, '\n');
  for (std::size_t i = 0; i + 4 <= at_threshold; i += 4) rest.replace(i, 4, "1/4\n");
  const auto notes_at_threshold = static_cast<int>(at_threshold / 4);
  EXPECT_EQ(
      RunLoop(std::to_string(notes_at_threshold) + "\n" + rest, kParallelSettings).shared_lines, 0);
  const LoopRun past =
      RunLoop(std::to_string(notes_at_threshold + 1) + "\n" + rest + "1/4\n", kParallelSettings);
  EXPECT_EQ(past.outcome, std::to_string(notes_at_threshold + 1) + " 4");
  EXPECT_GT(past.shared_lines, notes_at_threshold / 2);
  // One byte past a whole piece makes a second piece, and two threads.
  std::string quarters;
  for (int i = 0; i < 100; ++i) quarters += "1/4\n";
  EXPECT_EQ(RunLoop("100\n" + quarters, Tiny(static_cast<off_t>(quarters.size()) - 1)).shared_lines,
            100);
  // Settings with pieces of no bytes or a ring of no records share nothing
  // either, rather than divide by zero.
  for (const ParallelSettings& none :
       {ParallelSettings{0, 0, 8, 64}, ParallelSettings{0, -256, 8, 64},
        ParallelSettings{0, 256, 8, 0}, ParallelSettings{0, 256, 8, -1}}) {
    const LoopRun run = RunLoop("5000\n" + notes, none);
    EXPECT_EQ(run.outcome, shared.outcome);
    EXPECT_EQ(run.shared_lines, 0);
  }
}

TEST(ParallelLoopTest, TheCpusAreThoseTheProcessMayRunOn) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(UsableCpus(), CPU_COUNT(&all));
  // Pinned to one CPU, as by taskset: one thread, the one-thread loop.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const int pinned = UsableCpus();
  std::mt19937_64 rng(9);
  const LoopRun run = RunLoop("3000\n" + Lines(CommonLines(), 3000, rng), Tiny(64));
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(pinned, 1);
  EXPECT_EQ(run.shared_lines, 0);
}

TEST(ParallelLoopTest, TheCpuQuotaCapsTheThreads) {
  // A cgroup of this process's own with a quota of 1, 2 or a fraction of a
  // CPU, or none: no more threads than the quota grants, and on one CPU's
  // worth, none at all.
  const TempFolder root;
  const std::string cgroup = root.path() + "/sys/fs/cgroup/notesum";
  std::filesystem::create_directories(root.path() + "/proc/self");
  std::filesystem::create_directories(cgroup);
  std::ofstream(root.path() + "/proc/self/cgroup") << "0::/notesum\n";
  const auto quota = [&](const std::string& text) { std::ofstream(cgroup + "/cpu.max") << text; };
  std::mt19937_64 rng(13);
  const std::string bytes = "5000\n" + Lines(CommonLines(), 5000, rng);
  ParallelSettings settings = Tiny(256);
  settings.system_root = root.path().c_str();
  const std::string one = RunLoop(bytes, std::nullopt).outcome;
  const int cpus = UsableCpus();
  for (const auto& [text, limit] :
       std::vector<std::pair<std::string, int>>{{"max 100000\n", cpus},
                                                {"200000 100000\n", 2},
                                                {"100000 100000\n", 1},
                                                {"30000 100000\n", 1}}) {
    SCOPED_TRACE(text);
    quota(text);
    EXPECT_EQ(CpusToUse(settings.system_root), std::min(cpus, limit));
    ParallelSettings sized = kParallelSettings;
    sized.system_root = settings.system_root;
    EXPECT_EQ(WorkersFor(off_t{445} << 20, sized), std::min({cpus, limit, 14}));
    const LoopRun run = RunLoop(bytes, settings);
    EXPECT_EQ(run.outcome, one);
    EXPECT_EQ(run.shared_lines > 0, std::min(cpus, limit) > 1);
  }
}

TEST(ParallelLoopTest, AsManyWorkersAsTheBytesPayFor) {
  // A worker for every bytes_per_worker, rounded up, within the CPUs,
  // max_threads and the pieces; without bytes_per_worker, the CPUs and the
  // pieces alone.
  constexpr off_t kMiB = off_t{1} << 20;
  const ParallelSettings by_size{.threshold = 0,
                                 .piece_size = kMiB,
                                 .max_threads = 14,
                                 .records_per_worker = 64,
                                 .bytes_per_worker = 4 * kMiB};
  ParallelSettings big_pieces = by_size;
  big_pieces.piece_size = 16 * kMiB;
  ParallelSettings by_pieces = by_size;
  by_pieces.bytes_per_worker = 0;
  ParallelSettings few_threads = by_size;
  few_threads.max_threads = 3;
  struct Case {
    const ParallelSettings& settings;
    off_t bytes;
    int workers;  // on CPUs enough
  };
  const int cpus = CpusToUse();
  for (const Case& c : {Case{by_size, 0, 0}, Case{by_size, 1, 1}, Case{by_size, 4 * kMiB, 1},
                        Case{by_size, 4 * kMiB + 1, 2}, Case{by_size, 44 * kMiB, 11},
                        Case{by_size, 445 * kMiB, 14}, Case{big_pieces, 44 * kMiB, 3},
                        Case{by_pieces, 3 * kMiB, 3}, Case{by_pieces, 5 * kMiB + 1, 6},
                        Case{by_pieces, 445 * kMiB, 14}, Case{few_threads, 445 * kMiB, 3}}) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(WorkersFor(c.bytes, c.settings), std::min(c.workers, cpus));
  }
  ParallelSettings no_pieces = by_size;
  no_pieces.piece_size = 0;
  EXPECT_EQ(WorkersFor(44 * kMiB, no_pieces), 0);
}

TEST(ParallelLoopTest, MorePiecesThanTheRingHolds) {
  // Thousands of pieces for four workers: their records go round the ring
  // many times, each slot taken before it is filled again. With one record
  // a worker, the workers wait for room all the time, and only the join's
  // wake-ups let them on.
  std::mt19937_64 rng(8);
  const std::string notes = Lines(CommonLines(), 6000, rng);
  const LoopRun one = RunLoop("6000\n" + notes, std::nullopt);
  for (const int records : {64, 1}) {
    for (const off_t piece : {off_t{1}, off_t{8}}) {
      SCOPED_TRACE(testing::Message() << records << " records a worker, pieces of " << piece);
      const LoopRun shared = RunLoop("6000\n" + notes, Tiny(piece, records));
      EXPECT_EQ(shared.outcome, one.outcome);
      if (UsableCpus() > 1) {
        EXPECT_GT(shared.shared_lines, 5000) << "pieces within a line hold no line";
      }
      // The count ending halfway, far past the ring's first round: the
      // pieces are joined up to the one it ends in, which holds at most
      // three of these lines.
      const LoopRun half = RunLoop("3000\n" + notes, Tiny(piece, records));
      EXPECT_EQ(half.outcome, RunLoop("3000\n" + notes, std::nullopt).outcome);
      if (UsableCpus() > 1) {
        EXPECT_GE(half.shared_lines, 3000 - 3);
        EXPECT_LE(half.shared_lines, 3000);
      }
    }
  }
}

TEST(ParallelLoopTest, AsManyPiecesAsTheRingHolds) {
  // Pieces of 4 bytes hold one line "1/4\n" each, but for the first, which
  // holds two: files of one piece fewer than the ring holds, as many, and
  // one more, with the count ending halfway and at the ring's size. Every
  // piece up to the count's end is joined.
  if (UsableCpus() < 2) GTEST_SKIP() << "one CPU: the pieces never run";
  for (const int records : {64, 1}) {
    // A record per worker and piece, for as many workers as there are CPUs
    // to run them, up to the settings' most.
    const int ring = records * std::min(UsableCpus(), Tiny(4).max_threads);
    for (const int lines : {ring - 1, ring, ring + 1}) {
      std::string quarters;
      for (int i = 0; i < lines; ++i) quarters += "1/4\n";
      for (const int count : {lines / 2 + 1, ring}) {
        if (count > lines) continue;
        SCOPED_TRACE(testing::Message() << records << " records a worker, " << lines
                                        << " lines, a count of " << count);
        const std::string bytes = std::to_string(count) + "\n" + quarters;
        const LoopRun run = RunLoop(bytes, Tiny(4, records));
        EXPECT_EQ(run.outcome, RunLoop(bytes, std::nullopt).outcome);
        EXPECT_EQ(run.shared_lines, count);
      }
    }
  }
}

TEST(ParallelLoopTest, AnEarlyEndReleasesWorkersWaitingForRoom) {
  // The join ends in the first pieces, a stop or the count's end, with far
  // more pieces after it than the ring holds: the workers that ran ahead
  // and wait for room must learn that none will come, or the loop never
  // returns. An alarm ends a hung run with a failure.
  std::mt19937_64 rng(12);
  const std::string notes = Lines(CommonLines(), 6000, rng);
  alarm(30);
  for (const int records : {64, 1}) {
    SCOPED_TRACE(records);
    EXPECT_EQ(RunLoop("6000\n1/4\nx\n" + notes, Tiny(4, records)).outcome,
              RunLoop("6000\n1/4\nx\n" + notes, std::nullopt).outcome);
    EXPECT_EQ(RunLoop("30\n" + notes, Tiny(4, records)).outcome,
              RunLoop("30\n" + notes, std::nullopt).outcome);
  }
  alarm(0);
}

TEST(ParallelLoopTest, AFileCutShortWhileItIsSharedLeavesAtTheEarlyEnd) {
  // The file is cut after its count was read: the pieces past the cut find
  // nothing, the join hands over where they stop, and the one-thread loop
  // that goes on from there, or from a line the pieces leave to it before
  // the cut, meets the early end and leaves, with no empty line read.
  std::string notes;
  while (notes.size() < 3 * BlockReader::kBufferSize) notes += "1/4\n";
  const auto lines = static_cast<std::int32_t>(notes.size() / 4);
  struct Case {
    const char* name;
    std::size_t uncommon_at;  // a line the pieces leave to one thread; npos: none
    std::size_t cut_at;       // the file's length after the cut
  };
  const std::size_t kNone = std::string::npos;
  const Case cases[] = {
      {"cut in the second block", kNone, BlockReader::kBufferSize + 1000},
      {"cut near the end", kNone, notes.size() - 999},
      {"a hand-over first, then the cut", std::size_t{4} * 20000, notes.size() - 999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = notes;
    if (c.uncommon_at != kNone) bytes.replace(c.uncommon_at, 4, "0/4\n");
    bytes.insert(0, std::to_string(lines) + "\n");
    char path[] = "/tmp/notesum-cut-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), std::ssize(bytes));
    InputFile input;
    input.Open(path);
    ASSERT_EQ(TakeIoResult(), 0);
    const auto reader = std::make_unique<BlockReader>();
    reader->Stream(input.Descriptor(), input.SizeAtOpen());
    ASSERT_EQ(ReadNoteCount(*reader), lines);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.cut_at)), 0);
    NoteLoop loop;
    std::int64_t shared = 0;
    EXPECT_NO_THROW(AddNoteLines(*reader, input, lines, loop, Tiny(4096), &shared));
    EXPECT_TRUE(reader->EndedEarly());
    if (UsableCpus() >= 2 && c.cut_at > notes.size() / 2) {
      EXPECT_GT(shared, 0) << "the premise: the pieces ran";
    }
    TakeIoResult();
    close(fd);
    unlink(path);
  }
}

TEST(ParallelLoopTest, TheCountEndsInEveryPiece) {
  std::mt19937_64 rng(2);
  const std::string notes = Lines(CommonLines(), 600, rng);
  for (int count = 0; count <= 602; count += 7) {
    SCOPED_TRACE(count);
    ExpectSameRun(std::to_string(count) + "\n" + notes, 128);
  }
  // The count ending with the last line of a piece, and one line before
  // and after it: pieces of 4 bytes hold one line "1/4\n" each, but for the
  // first, which holds two; pieces of 8 hold two, but for the first, which
  // holds three. Every piece before the count's end is joined, and the one
  // it ends in when it ends there with the piece's last line, or when the
  // piece stops at the invalid line just after it; the lines of any other
  // piece it ends in are read one by one.
  std::string quarters;
  for (int i = 0; i < 200; ++i) quarters += "1/4\n";
  struct CountEnd {
    int count;
    std::int64_t shared_in_4;  // lines joined, in pieces of 4 bytes
    std::int64_t shared_in_8;  // and of 8
  };
  for (const CountEnd& end :
       {CountEnd{99, 99, 99}, CountEnd{100, 100, 99}, CountEnd{101, 101, 101},
        CountEnd{199, 199, 199}, CountEnd{200, 200, 200}, CountEnd{201, 200, 200}}) {
    SCOPED_TRACE(end.count);
    const std::string bytes = std::to_string(end.count) + "\n" + quarters + "1/4x\n";
    ExpectSameRun(bytes, 4);
    ExpectSameRun(bytes, 8);
    if (UsableCpus() > 1) {
      EXPECT_EQ(RunLoop(bytes, Tiny(4)).shared_lines, end.shared_in_4);
      EXPECT_EQ(RunLoop(bytes, Tiny(8)).shared_lines, end.shared_in_8);
    }
  }
  // The count's last line the file's last: every line is joined.
  ExpectSameRun("200\n" + quarters, 4);
  ExpectSameRun("200\n" + quarters, 8);
  if (UsableCpus() > 1) {
    EXPECT_EQ(RunLoop("200\n" + quarters, Tiny(4)).shared_lines, 200);
    EXPECT_EQ(RunLoop("200\n" + quarters, Tiny(8)).shared_lines, 200);
  }
  // No line end after the last line, and lines after the count.
  ExpectSameRun("600\n" + notes.substr(0, notes.size() - 1), 128);
  ExpectSameRun("300\n" + notes + "1/4x\n", 128);
}

TEST(ParallelLoopTest, MatchesTheOneThreadLoopOnPiecesOfEveryKind) {
  // Each kind of line a worker must leave alone, at every line of a file
  // that crosses a dozen pieces: the first and the last piece, the first
  // and the last line of a piece, lines across a piece's nominal start.
  const std::vector<std::string> stops = {
      "1/4x",                         // invalid: EConvertError
      "",                             // an empty line
      "0/4",                          // a zero part
      "-1/4",                         // negative: the total leaves N/L
      "1/-8.",                        //
      "1/4" + std::string(32, '.'),   // more than 31 dots
      "1/0",                          // a zero denominator, then 1/0 totals
      "$10/x20",                      // valid, not the common shape
      "1/4\r\r",                      // CRs
      std::string(300, ' ') + "1/4",  // long, of the common shape
  };
  std::mt19937_64 rng(3);
  const int kLines = 120;
  const std::string head = std::to_string(kLines) + "\n";
  std::vector<std::string> lines;
  lines.reserve(kLines);
  for (int i = 0; i < kLines; ++i) lines.push_back(CommonLines()[rng() % CommonLines().size()]);
  int shared = 0;
  int runs = 0;
  for (const std::string& stop : stops) {
    for (int at = 0; at < kLines; ++at) {
      std::string bytes = head;
      for (int i = 0; i < kLines; ++i) {
        bytes += i == at ? stop : lines[static_cast<std::size_t>(i)];
        bytes += "\n";
      }
      SCOPED_TRACE("\"" + stop + "\" at line " + std::to_string(at));
      for (const off_t piece : {off_t{40}, off_t{97}}) {
        shared += ExpectSameRun(bytes, piece) ? 1 : 0;
        ++runs;
      }
    }
  }
  EXPECT_GT(shared, runs / 2) << "the premise: most runs join pieces before the stop";
}

TEST(ParallelLoopTest, AByte26InEveryPiece) {
  std::mt19937_64 rng(4);
  const std::string notes = Lines(CommonLines(), 200, rng);
  for (std::size_t at = 0; at < notes.size(); at += 5) {
    std::string bytes = notes;
    bytes[at] = '\x1a';
    SCOPED_TRACE(at);
    ExpectSameRun("200\n" + bytes, 64);
    ExpectSameRun("150\n" + bytes, 100);
  }
  // A byte 26 as the last byte of a worker's full block, ending a line that
  // began before the next piece's nominal start: no LF lies between that
  // start and the byte 26, and the search for one must end there, reading
  // nothing past the block (the sanitizer build sees a read past it).
  for (const off_t piece : {off_t{32768}, off_t{65536}}) {
    SCOPED_TRACE(piece);
    const auto quarters = static_cast<std::size_t>(piece + 64) / 4;
    const std::string head = std::to_string(quarters + 1) + "\n";
    std::string bytes = head;
    for (std::size_t i = 0; i < quarters; ++i) bytes += "1/4\n";
    // Piece 1's block starts at its nominal start and holds a full buffer.
    const std::size_t block_end =
        head.size() + static_cast<std::size_t>(piece) + BlockReader::kBufferSize;
    bytes += std::string(block_end - 1 - bytes.size() - 3, ' ') + "1/4\x1a\n";
    for (int i = 0; i < 1000; ++i) bytes += "1/8\n";
    const bool shared = ExpectSameRun(bytes, piece);
    if (UsableCpus() > 1) {
      EXPECT_TRUE(shared);
    }
  }
  // A byte 26 in a line longer than the blocks of 64 bytes, which a worker
  // leaves alone before it sees the byte: the search for the line's LF ends
  // at the byte, the input's end, and no line after it is joined, though
  // the count is reached only there.
  std::string quarters;
  for (int i = 0; i < 400; ++i) quarters += "1/4\n";
  for (const std::size_t at : {std::size_t{40}, std::size_t{800}}) {
    std::string bytes = "300\n" + quarters;
    bytes.insert(4 + at, std::string(100, ' ') + "1/8\x1a 1/8\n");
    SCOPED_TRACE(at);
    EXPECT_EQ(RunLoop(bytes, Tiny(256), 0, 64).outcome,
              RunLoop(bytes, std::nullopt, 0, 64).outcome);
  }
}

TEST(ParallelLoopTest, OverflowInAPieceAndInTheJoin) {
  // Nine digits, the common shape, so that workers take these lines. A
  // piece whose own N leaves 64 bits: whole notes after a large
  // denominator.
  std::string bytes = "1/999999937\n";
  for (int i = 0; i < 300; ++i) bytes += "999999999/1\n";
  for (const off_t piece : {off_t{64}, off_t{512}}) {
    EXPECT_TRUE(ExpectSameRun("301\n" + bytes, piece));
  }
  // Pieces that fit alone, but not joined: primes near 10^9, each in a
  // piece of its own, with notes that sum to whole numbers.
  const std::vector<std::int64_t> primes = {999999937, 999999929, 999999893, 999999883};
  std::string joined;
  int count = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    const std::int64_t p = primes[k];
    for (int i = 0; i < 40; ++i, ++count) joined += "1/4\n";
    joined +=
        "1/" + std::to_string(p) + "\n" + std::to_string(p - 1) + "/" + std::to_string(p) + "\n";
    count += 2;
  }
  for (int i = 0; i < 40; ++i, ++count) joined += "1/8\n";
  for (const off_t piece : {off_t{64}, off_t{200}}) {
    EXPECT_TRUE(ExpectSameRun(std::to_string(count) + "\n" + joined, piece));
  }
  EXPECT_EQ(RunLoop(std::to_string(count) + "\n" + joined, std::nullopt).outcome, "38 1");
  // And a combined total that overflows for real.
  std::string overflow;
  count = 0;
  for (const std::int64_t p : primes) {
    for (int i = 0; i < 20; ++i, ++count) overflow += "1/" + std::to_string(p) + "\n";
  }
  ExpectSameRun(std::to_string(count) + "\n" + overflow, 100);
  EXPECT_EQ(RunLoop(std::to_string(count) + "\n" + overflow, std::nullopt)
                .outcome.rfind("EIntOverflow", 0),
            0u);
}

TEST(ParallelLoopTest, LinesAcrossTheWorkersBlocksAndLongerThanThem) {
  // Pieces of several blocks each: lines straddle the workers' blocks and
  // are read again from their starts; a line longer than a block is left
  // to the one-thread loop, wherever it lies.
  std::mt19937_64 rng(6);
  const std::string notes = Lines(CommonLines(), 200000, rng);  // about 1 MB
  const std::string blanks(BlockReader::kBufferSize + 1000, ' ');
  for (const off_t piece : {off_t{150000}, off_t{300007}}) {
    SCOPED_TRACE(piece);
    EXPECT_TRUE(ExpectSameRun("200000\n" + notes, piece));
    // A line that straddles a block is read again and the piece goes on to
    // its nominal end: nothing is left to the one-thread loop.
    const LoopRun whole = RunLoop("200000\n" + notes, Tiny(piece));
    if (UsableCpus() > 1) {
      EXPECT_EQ(whole.shared_lines, 200000);
    }
    for (const std::size_t at :
         {std::size_t{0}, std::size_t{149990}, std::size_t{500000}, notes.size() - 5}) {
      SCOPED_TRACE(at);
      const std::size_t line = notes.rfind('\n', at == 0 ? 0 : at - 1);
      std::string bytes = notes;
      bytes.insert(line == std::string::npos ? 0 : line + 1, blanks + "1/4\n");
      ExpectSameRun("200001\n" + bytes, piece);
      // And one that ends the input, with no line end.
      std::string last = "200001\n" + notes;
      last += blanks;
      last += "1/4";
      ExpectSameRun(last, piece);
    }
  }
}

TEST(ParallelLoopTest, APieceIsSoughtNoFurtherThanTheNextPiecesStart) {
  // Where no LF follows a piece's nominal start for a long way, a sparse
  // tail of zeros or a line of megabytes, the search for the piece's first
  // line ends at the next piece's start, and the workers stop once the join
  // has: each piece that goes out reads at most itself and a block, where
  // each once read on to the next LF or the end of the file.
  if (BytesReadSoFar() < 0) GTEST_SKIP() << "no count of the bytes read here";
  std::mt19937_64 rng(10);
  const std::string notes = Lines(CommonLines(), 3000, rng);
  // Pieces of two blocks: a piece holding no line reads itself and no more.
  const off_t piece = 2 * static_cast<off_t>(BlockReader::kBufferSize);
  constexpr auto kBlock = static_cast<std::int64_t>(BlockReader::kBufferSize);
  const std::string blanks(std::size_t{16} << 20, ' ');
  const std::string long_line = "6001\n" + notes + blanks + "1/4\n" + notes;
  for (const int records : {1, 64}) {
    SCOPED_TRACE(testing::Message() << records << " records a worker");
    const ParallelSettings settings = Tiny(piece, records);
    // The pieces out at once: the ring's, and one under way for each worker.
    const std::int64_t out = std::int64_t{records + 1} * settings.max_threads;
    const std::int64_t ahead = out * (piece + kBlock);
    // The counted notes, then 64 MiB of zeros.
    const off_t tail = off_t{64} << 20;
    const LoopRun one = RunLoop("3000\n" + notes, std::nullopt, tail);
    const LoopRun shared = RunLoop("3000\n" + notes, settings, tail);
    EXPECT_EQ(shared.outcome, one.outcome);
    EXPECT_LE(shared.bytes_read, one.bytes_read + ahead);
    // A line of 16 MiB between notes: the one-thread loop reads it once,
    // the pieces inside it once more.
    const LoopRun one_long = RunLoop(long_line, std::nullopt);
    const LoopRun shared_long = RunLoop(long_line, settings);
    EXPECT_EQ(shared_long.outcome, one_long.outcome);
    EXPECT_LE(shared_long.bytes_read, 2 * one_long.bytes_read + ahead);
  }
  // Pieces of 256 MiB of zeros after notes that end the run early: an
  // invalid line after more lines to leave alone than a piece's record
  // holds, so that the first piece comes back at once, and the join raises
  // at that line. The workers searching the other pieces for a line's start
  // stop at their next block, long before the 768 MiB of their pieces. (The
  // first piece's 100000 notes keep it busy while the others start; a
  // worker kept off its CPU a while reads on until it looks again, and a
  // third of the others' pieces is left for that.)
  std::string early = Lines(CommonLines(), 100000, rng);
  for (int i = 0; i < 5; ++i) early += "-1/4\n";
  early += "1/4x\n";
  const off_t big = off_t{256} << 20;
  const LoopRun stopped = RunLoop("200000\n" + early, Tiny(big), 4 * big);
  EXPECT_EQ(stopped.outcome, RunLoop("200000\n" + early, std::nullopt).outcome);
  EXPECT_EQ(stopped.outcome.rfind("EConvertError", 0), 0U) << stopped.outcome;
  EXPECT_LE(stopped.bytes_read, 2 * big);
}

TEST(ParallelLoopTest, EveryWorkerStopsAtItsNextBlockOnceTheJoinHasStopped) {
  // Blocks of 64 bytes, pieces of 1 MiB of notes: an invalid line in the
  // first piece, after more lines to leave alone than its record holds, so
  // that it comes back once its first 20000 lines are read, while the other
  // workers start, and the join raises there. The workers walking the other
  // three pieces stop at their next block, long before the 3 MiB of their
  // pieces. (A worker kept off its CPU a while walks on until it looks
  // again: a third of them is left for that.)
  if (BytesReadSoFar() < 0) GTEST_SKIP() << "no count of the bytes read here";
  std::mt19937_64 rng(14);
  std::string notes = Lines(CommonLines(), 20000, rng);
  for (int i = 0; i < 5; ++i) notes += "-1/4\n";
  notes += "1/4x\n";
  while (notes.size() < std::size_t{4} << 20) notes += Lines(CommonLines(), 1000, rng);
  const std::string bytes = "2000000\n" + notes;
  ParallelSettings settings = Tiny(off_t{1} << 20);
  const LoopRun run = RunLoop(bytes, settings, 0, 64);
  EXPECT_EQ(run.outcome, RunLoop(bytes, std::nullopt, 0, 64).outcome);
  EXPECT_EQ(run.outcome.rfind("EConvertError", 0), 0U) << run.outcome;
  EXPECT_LE(run.bytes_read, std::int64_t{2} << 20);
}

TEST(ParallelLoopTest, SharingGoesOnAfterEveryKindOfStop) {
  // A line in every piece that the workers leave alone: the join's own walk
  // adds it, exactly, and the pieces go on being joined after it, so that
  // most lines are still the pieces'. Then the same files with an invalid
  // line near their end, which the report names as one thread does.
  //
  // Whole notes after a large prime denominator take a piece's own N past
  // 64 bits: in the first piece only, the join goes on after them; in every
  // piece, the total itself leaves 64 bits in the second, and the report is
  // one thread's.
  const std::string whole_notes =
      "1/999999937\n999999936/999999937\n999999999/1\n999999999/1\n999999999/1";
  struct Kind {
    const char* name;
    std::string first;       // in the first piece
    std::string every;       // in every piece
    std::size_t block_size;  // the run's, and the workers'
  };
  const Kind kinds[] = {
      {"a negative note", "", "-1/4", BlockReader::kBufferSize},
      {"32 dots", "", "1/4" + std::string(32, '.'), BlockReader::kBufferSize},
      {"a lone CR", "", "1/\r4", BlockReader::kBufferSize},
      {"a byte 0", "", "1/4\0"s, BlockReader::kBufferSize},
      {"a line longer than a block", "", std::string(100, ' ') + "1/4", 64},
      {"an overflow of the piece's own N", whole_notes, "", BlockReader::kBufferSize},
      {"an overflow of the piece's own N in every piece", "", whole_notes,
       BlockReader::kBufferSize},
  };
  const auto lines_of = [](const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  const off_t piece = 4096;
  std::mt19937_64 rng(11);
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::string notes = kind.first.empty() ? "" : kind.first + "\n";
    int count = lines_of(notes);
    while (notes.size() < std::size_t{200} * piece) {
      // About one in every piece, somewhere in it.
      const std::string lines = Lines(CommonLines(), 300 + static_cast<int>(rng() % 1000), rng);
      notes += lines;
      count += lines_of(lines);
      if (!kind.every.empty()) {
        notes += kind.every + "\n";
        count += lines_of(kind.every) + 1;
      }
    }
    const std::string bytes = std::to_string(count) + "\n" + notes;
    const LoopRun one = RunLoop(bytes, std::nullopt, 0, kind.block_size);
    const LoopRun shared = RunLoop(bytes, Tiny(piece), 0, kind.block_size);
    EXPECT_EQ(shared.outcome, one.outcome);
    if (kind.every == whole_notes) {
      EXPECT_EQ(one.outcome.rfind("EIntOverflow", 0), 0U) << one.outcome;
      continue;
    }
    EXPECT_EQ(one.outcome.find(':'), std::string::npos) << "the premise: a total";
    if (UsableCpus() > 1) {
      EXPECT_GT(shared.shared_lines, count * 4 / 5);
    }
    // An invalid line near the end: the report, address and all.
    std::string invalid = notes;
    invalid.insert(notes.size() - 20 * piece, "1/4x\n");
    const std::string with_report = std::to_string(count + 1) + "\n" + invalid;
    const LoopRun report = RunLoop(with_report, Tiny(piece), 0, kind.block_size);
    EXPECT_EQ(report.outcome, RunLoop(with_report, std::nullopt, 0, kind.block_size).outcome);
    EXPECT_EQ(report.outcome.rfind("EConvertError", 0), 0U) << report.outcome;
  }
}

TEST(ParallelLoopTest, APieceWithMoreLinesToLeaveThanItsRecordHoldsLeavesItsRestToTheJoin) {
  // Every other line one that the workers leave alone: a piece of some
  // dozens of lines has more of them than its record has stretches, and the
  // join's walk adds the rest of each such piece up to the next one's first
  // line, whatever the piece; the pieces' stretches before it are joined.
  // Three lines to leave in every piece of 1000 bytes, as many as its
  // record has stretches after the first: the record holds them all, and
  // every other line is joined. Four: the fourth ends the record's last
  // stretch, and it and the 74 lines after it in its piece are the join's,
  // as well as the three before it.
  struct Spacing {
    std::size_t every;          // a lone CR where a line begins 100 bytes into a
                                // piece and every so many bytes after, below 800
    std::int64_t join_a_piece;  // the lines of each piece that the join adds
  };
  for (const Spacing& spacing : {Spacing{300, 3}, Spacing{200, 3 + 75}}) {
    SCOPED_TRACE(spacing.every);
    std::string odd;
    while (odd.size() < 5004) {
      const std::size_t into = odd.size() % 1000;
      const std::size_t after = into % spacing.every;
      odd += into < 800 && after >= 100 && after < 104 ? "1/\r4\n" : "1/4\n";
    }
    const auto odd_count = std::count(odd.begin(), odd.end(), '\n');
    const std::string odd_bytes = std::to_string(odd_count) + "\n" + odd;
    const LoopRun run = RunLoop(odd_bytes, Tiny(1000));
    EXPECT_EQ(run.outcome, RunLoop(odd_bytes, std::nullopt).outcome);
    if (UsableCpus() > 1) {
      EXPECT_EQ(run.shared_lines, odd_count - 5 * spacing.join_a_piece);
    }
  }
  std::string notes;
  for (int i = 0; i < 3000; ++i) notes += i % 2 == 0 ? "1/8\n" : "1/\r4\n";
  for (const off_t piece : {off_t{100}, off_t{256}}) {
    for (const int count : {3000, 2001}) {
      SCOPED_TRACE(testing::Message() << "pieces of " << piece << ", a count of " << count);
      const std::string bytes = std::to_string(count) + "\n" + notes;
      const LoopRun shared = RunLoop(bytes, Tiny(piece));
      EXPECT_EQ(shared.outcome, RunLoop(bytes, std::nullopt).outcome);
      if (UsableCpus() > 1) {
        EXPECT_GT(shared.shared_lines, count / 20) << "the premise: stretches are joined";
      }
    }
  }
}

TEST(ParallelLoopTest, TheLastPieceGoesOnAfterALineItLeaves) {
  // Five pieces of about 1000 bytes, the last with a lone CR near its start:
  // every line but that one is joined, those after it in the last piece too.
  std::string notes;
  while (notes.size() < 5000) notes += notes.size() == 4100 ? "1/\r4\n" : "1/4\n";
  const off_t piece = static_cast<off_t>(notes.size() + 4) / 5;
  ASSERT_GT(4100, 4 * piece) << "the premise: the line is in the last piece";
  const auto count = std::count(notes.begin(), notes.end(), '\n');
  const std::string bytes = std::to_string(count) + "\n" + notes;
  const LoopRun run = RunLoop(bytes, Tiny(piece));
  EXPECT_EQ(run.outcome, RunLoop(bytes, std::nullopt).outcome);
  if (UsableCpus() > 1) {
    EXPECT_EQ(run.shared_lines, count - 1);
  }
}

TEST(ParallelLoopTest, ACountIsSharedWhereItsLinesAreExpectedPastTheThreshold) {
  // By the lines of the block after the count line: quarters of 4 bytes,
  // a count that takes 4000 bytes or less is the one-thread loop's; a line
  // longer than the block counts as the block's length at least; and a
  // count line that ends with its block is judged by the next one.
  std::string quarters;
  for (int i = 0; i < 20000; ++i) quarters += "1/4\n";
  const ParallelSettings settings{
      .threshold = 4000, .piece_size = 256, .max_threads = 4, .records_per_worker = 64};
  const auto shared_lines = [&](const std::string& bytes, std::size_t block_size) {
    const LoopRun shared = RunLoop(bytes, settings, 0, block_size);
    EXPECT_EQ(shared.outcome, RunLoop(bytes, std::nullopt, 0, block_size).outcome);
    return shared.shared_lines;
  };
  EXPECT_EQ(shared_lines("1000\n" + quarters, BlockReader::kBufferSize), 0);
  // The premise: the pieces run where there are CPUs for them.
  const bool cpus = UsableCpus() > 1;
  EXPECT_EQ(shared_lines("1001\n" + quarters, BlockReader::kBufferSize) > 0, cpus);
  // Blocks of 64 bytes: the count line and 61 blanks of a line of 103.
  const std::string long_first = std::string(100, ' ') + "1/4\n" + quarters;
  EXPECT_EQ(shared_lines("65\n" + long_first, 64), 0);
  EXPECT_EQ(shared_lines("66\n" + long_first, 64) > 0, cpus);
  // Blocks of 64 bytes, the first after the count line's 5 holding 14 whole
  // lines of its 59: as many bytes a line as a whole block tells.
  EXPECT_EQ(shared_lines("1000\n" + quarters, 64), 0);
  EXPECT_EQ(shared_lines("1001\n" + quarters, 64) > 0, cpus);
  // Blocks of 5 bytes, used up by the count line.
  EXPECT_EQ(shared_lines("5000\n" + quarters, 5) > 0, cpus);
}

TEST(ParallelLoopTest, AWorkerWhoseCacheFillsWritesOnlyItsOwnMemory) {
  // Thousands of short notes, each its own: every piece writes most of its
  // cache's buckets, and its list of buckets written past the pages a
  // worker makes present before it starts, which the first write of each
  // brings in. The run is the one-thread run's.
  std::string notes;
  for (int a = 1; a < 1000; ++a) {
    for (const char* b : {"1", "2", "4", "8", "16", "32", "64"}) {
      notes += std::to_string(a) + "/" + b + "\n";
    }
  }
  std::string bytes = "27972\n";
  for (int i = 0; i < 4; ++i) bytes += notes;
  EXPECT_TRUE(ExpectSameRun(bytes, off_t{1} << 16));
}

TEST(ParallelLoopTest, MatchesOnRandomFiles) {
  std::mt19937_64 rng(5);
  const std::vector<std::string> pool = {"1/4",
                                         "1/8",
                                         "1/8.",
                                         "3/16..",
                                         "1/2",
                                         "1/12",
                                         "5/6",
                                         "1/4\r",
                                         "  1/4",
                                         "1/3",
                                         "1/5",
                                         "1/2147483647",
                                         "2147483647/2147483646",
                                         "1/4" + std::string(31, '.'),
                                         "0/4",
                                         "-1/4",
                                         "1/4x",
                                         "1/0",
                                         std::string(200, ' ') + "1/16"};
  for (int file = 0; file < 300; ++file) {
    const int lines = 1 + static_cast<int>(rng() % 800);
    // Mostly common lines, so that runs reach many pieces.
    const std::size_t wild = file % 3 == 0 ? pool.size() : 9;
    std::string bytes;
    for (int i = 0; i < lines; ++i) bytes += pool[rng() % wild] + (rng() % 40 == 0 ? "\r\n" : "\n");
    const int count = lines + static_cast<int>(rng() % 5) - 2;
    SCOPED_TRACE(file);
    ExpectSameRun(std::to_string(count) + "\n" + bytes, 32 + static_cast<off_t>(rng() % 600));
  }
}

}  // namespace
}  // namespace notesum
