// The note loop of a big regular file on every CPU the process may run on:
// pieces of the file totalled on worker threads by the per-line unit, joined
// in file order on the calling thread, and handed over to the one-thread
// loop wherever a piece cannot be joined exactly.
//
// Why the run is the one-thread run, byte for byte:
//
// 1. A worker only adds. It takes a line only when it is a positive note of
//    the common shape with at most 31 dots whose units fit its total's N and
//    L (LinePolicy::kStopAtUncommon); at any other line, a line longer than
//    its buffer, a byte 26, a failed or short read, it stops before the line
//    and records where. It raises nothing and reports nothing: a failed
//    pread is never seen by the user. (AddSpanLinesTest, ParallelLoopTest.)
// 2. Pieces meet exactly. A piece begins just after the first LF at or
//    after its nominal start, the first one where the count line ended, and
//    takes every line that begins in it, reading on past its nominal end to
//    that line's LF. Each worker finds both of its piece's edges by itself,
//    and the join checks that each piece begins where the one before ended.
//    (ParallelLoopTest.MatchesTheOneThreadLoopOnPiecesOfEveryKind.)
// 3. The join adds only whole pieces of positive notes, and only while the
//    joined N and L fit (RunningTotal's step 6), so the total after a joined
//    piece is the one the one-thread loop has after its last line, and no
//    partial sum on the way would have overflowed.
// 4. Everything else runs in the one-thread loop from the exact line, with
//    the exact total: the piece in which the count ends before its last
//    line, from its first line; a piece that stopped, from its stop; a
//    piece that does not join, from its first line. So every error is
//    raised by the same code at the same point, with the same total, and
//    lines after the count are never parsed. Workers are stopped and joined
//    before it starts.
// 5. Memory is bounded: each worker owns one buffer and one cache, in a
//    region of its own (app/worker_memory.h), and the records of pieces
//    done but not yet joined are a ring of a few per worker; a worker waits
//    for the join to catch up before it runs ahead.
#ifndef NOTESUM_APP_PARALLEL_LOOP_H_
#define NOTESUM_APP_PARALLEL_LOOP_H_

#include <sys/types.h>

#include <cstdint>

#include "app/block_reader.h"
#include "app/files.h"
#include "app/line_adder.h"

namespace notesum {

// When and how the note loop shares a file among the CPUs.
struct ParallelSettings {
  off_t threshold;   // the bytes after the count line above which it shares them
  off_t piece_size;  // the nominal size of a piece
  int max_threads;   // where more threads stop paying
  // Pieces done and waiting for the join, per worker: enough that the
  // others go on while one worker is kept off its CPU for a while (the join
  // takes the pieces in order and waits for the slow one), few enough to
  // cost nothing: a record is some 50 bytes.
  int records_per_worker;
  // A worker for every so many bytes after the count line, rounded up; 0:
  // as many as there are CPUs and pieces.
  off_t bytes_per_worker = 0;
};

// Chosen by measurement; the figures are in bench/README.md. On files of
// 4 to 6 MiB (10^6 notes) the threads saved nothing measurable, on 20 MiB
// they did. Pieces of 512 KiB, 1 MiB and 2 MiB could not be told apart;
// 1 MiB keeps 14 threads busy on a file of tens of MiB, while the work done
// twice at a piece's edges (the search for its first LF, the line read
// again) stays near nothing. Past 14 threads the reads of one file stop
// getting faster. A worker for every 6 MiB: on 44 MB (10^7 musical notes)
// 8 workers and more took the same time (0.91 to 1.05 x 14 workers, four
// runs of 6 to 15 rounds at load 8 to 23), 4 took 0.99 to 1.45 x; and each
// worker costs CPU: beside 4 MiB a worker (11 workers on 44 MB, 14 on
// 58 MB), 6 MiB took 0.99 and 0.95 x the time and 1.15 against 1.18, 1.10
// against 1.15 x the one-thread run's CPU (20 and 30 rounds, load 38). On
// 445 MB every worker up to 14 still paid (bench/README.md).
inline constexpr ParallelSettings kParallelSettings{
    .threshold = off_t{8} << 20,
    .piece_size = off_t{1} << 20,
    .max_threads = 14,
    .records_per_worker = 64,
    .bytes_per_worker = off_t{6} << 20,
};

// The CPUs in the process's affinity mask; 1 when it cannot be read.
int UsableCpus();

// The workers a run starts on `bytes` after the count line: one for every
// bytes_per_worker, and no more than the CPUs, max_threads or the pieces.
// Below 2 the file is not shared.
int WorkersFor(off_t bytes, const ParallelSettings& settings);

// Totals, into `lines`, the note lines of `file` from the reader's position
// on, as far as whole pieces can be joined exactly, up to `count` lines.
// Returns the number of lines it added. Unless it returns at once, for a
// file that is not worth sharing, it leaves `reader` streaming from the
// first line not added, for the one-thread loop to go on with. Raises
// nothing.
std::int64_t SumPiecesInParallel(BlockReader& reader, const InputFile& file, std::int64_t count,
                                 CachedTotal& lines, const ParallelSettings& settings);

}  // namespace notesum

#endif  // NOTESUM_APP_PARALLEL_LOOP_H_
