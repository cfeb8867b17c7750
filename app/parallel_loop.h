// The note loop of a big regular file on every CPU the process may run on:
// pieces of the file totalled on worker threads by the line walker, joined
// in file order on the calling thread, and every line a piece cannot take
// added there by the one-thread loop's own walk, after which the pieces go
// on being joined.
//
// Why the run is the one-thread run, byte for byte, step by step, with the
// tests that guard each step:
//
// 1. A worker only adds. It walks its piece the line walker's stopping way
//    (app/line_walker.h): it takes a line only when the line is of the
//    common shape, Dotted (fraction/fraction.h) gives its unreduced value
//    and its units fit its total's N and L (app/line_adder.h, steps 2 and
//    3). At any other line, or a line longer than a block, it ends a
//    stretch before the line, finds the line's LF, and begins the next
//    stretch after it, its total from 0/1. At a byte 26, a failed or short read, or past the
//    stretches a record holds, it leaves the rest of the piece. It raises
//    nothing and reports nothing: a failed pread is never seen by the user.
//    (ParallelLoopTest in app/parallel_loop_test.cc, SharedPiecesRunTest in
//    app/shared_pieces_run_test.cc; the walk's own steps, LineWalkerTest in
//    app/line_walker_test.cc.)
// 2. Pieces meet exactly. A piece begins just after the first LF at or
//    after its nominal start and before the next one's, the first one where
//    the count line ended; with no such LF it holds no line. It takes every
//    line that begins in it, reading on past its nominal end to that line's
//    LF: so each piece ends where the next that holds a line begins, which
//    is also where the join's own walk of a piece's rest ends (the same end
//    mark). A search that ends short leaves the whole piece to that walk.
//    (ParallelLoopTest, against the one-thread loop on pieces of every
//    kind and on random files.)
// 3. The join adds only stretches of positive notes, and only while the
//    joined N and L fit (fraction/running_total.h, step 6), so the total
//    after a joined stretch is the one the one-thread loop has after its
//    last line, and no partial sum on the way would have overflowed. A
//    stretch that does not join is added line by line. (ParallelLoopTest,
//    with overflow in a piece and in the join; JoinTest in
//    fraction/running_total_test.cc.)
// 4. Everything else is added by the one-thread loop's walk, on this
//    thread, from the exact line, with the exact total: a line a stretch
//    ends before, a stretch that does not join or in which the count ends
//    before its last line, the rest of a piece a worker left. So every
//    error is raised by the same code at the same point, with the same
//    total, and lines after the count are never parsed. The walk reads the
//    blocks the one-thread run reads (BlockReader::Stream), and where the
//    count ends in a joined stretch it reads the rest of that block too, so
//    a read fails where the one-thread run's fails: the workers read every
//    byte they add, and a read that fails them is read again there.
//    Workers are stopped before anything leaves this thread, and joined.
//    A walk that meets the end of the file before its size at open ends the
//    join there, nothing more read or joined: the file shrank, and the
//    one-thread loop after it meets that end at once and leaves it to the
//    changed-input check. A worker's range that ends early leaves the rest
//    of its piece to the walk, which meets the end itself, or, where only
//    the worker's pread found it, reads the lines whole. (ParallelLoopTest;
//    SharedPiecesRunTest, which runs the program with reads that fail,
//    come short or find the file cut.)
// 5. Memory is bounded: each worker owns one buffer and one cache, in a
//    region of its own (app/worker_memory.h), and the records of pieces
//    done but not yet joined are a ring of records_per_worker (64) a
//    worker, each worker's share in its region; a worker waits for the
//    join to catch up before it runs ahead, so that no record is written
//    before the join has taken the one its slot held. (ParallelLoopTest,
//    with more pieces than the ring holds and as many; ParallelRingTest in
//    app/parallel_ring_test.cc; SharedPiecesRunTest, one worker left on
//    more pieces than the ring holds.)
#ifndef NOTESUM_APP_PARALLEL_LOOP_H_
#define NOTESUM_APP_PARALLEL_LOOP_H_

#include <sys/types.h>

#include <cstdint>

#include "app/block_reader.h"
#include "app/cached_total.h"
#include "app/files.h"

namespace notesum {

// When and how the note loop shares a file among the CPUs.
struct ParallelSettings {
  off_t threshold;   // the bytes after the count line above which it shares them
  off_t piece_size;  // the nominal size of a piece
  int max_threads;   // where more threads stop paying
  // Pieces done and waiting for the join, per worker: enough that the
  // others go on while one worker is kept off its CPU for a while (the join
  // takes the pieces in order and waits for the slow one), few enough to
  // cost nothing: a record is some 200 bytes.
  int records_per_worker;
  // A worker for every so many bytes after the count line, rounded up; 0:
  // as many as there are CPUs and pieces.
  off_t bytes_per_worker = 0;
  // Where the system's files that tell the CPU quota lie (app/cpu_quota.h):
  // under the root, or a folder of a test's own.
  const char* system_root = "";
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

// The CPUs worth a thread each: those in the affinity mask, but no more than
// the cgroup CPU quota grants (app/cpu_quota.h), read under `system_root`.
int CpusToUse(const char* system_root = "");

// The workers a run starts on `bytes` after the count line: one for every
// bytes_per_worker, and no more than the CPUs worth a thread, max_threads or
// the pieces. Below 2 the file is not shared.
int WorkersFor(off_t bytes, const ParallelSettings& settings);

// Adds, into `lines`, the note lines of `file` from the reader's position
// on, up to `count` of them, in pieces on other threads and, where a piece
// holds a line it cannot take, one by one on this one, raising as the
// one-thread loop does. Returns the number of lines it added; `shared_lines`,
// when given, counts those the pieces added, as they are joined. Unless it
// returns 0 at once, for a file that is not worth sharing, it leaves
// `reader` streaming from the first line not added, for the one-thread loop
// to go on with, or ended early where the file shrank.
std::int64_t SumPiecesInParallel(BlockReader& reader, const InputFile& file, std::int64_t count,
                                 CachedTotal& lines, const ParallelSettings& settings,
                                 std::int64_t* shared_lines = nullptr);

}  // namespace notesum

#endif  // NOTESUM_APP_PARALLEL_LOOP_H_
