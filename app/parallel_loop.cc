#include "app/parallel_loop.h"

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "app/block_reader.h"
#include "app/cached_total.h"
#include "app/cpu_quota.h"
#include "app/files.h"
#include "app/io_result.h"
#include "app/line_cache.h"
#include "app/line_walker.h"
#include "app/reading.h"
#include "app/worker_memory.h"
#include "fraction/running_total.h"

namespace notesum {
namespace {

// What follows a stretch of lines that a worker added.
enum class Then : std::uint8_t {
  kPieceEnd,  // the piece ends with the stretch
  kOddLine,   // a line the worker left alone, a whole one, begins at its end;
              // the next stretch, if any, begins just after that line
  kRest,      // the rest of the piece, from its end, is the one-thread loop's
};

// Lines of a piece that a worker added one after another, with their total.
// It begins where the join's total stands: at the piece's first line, or
// just after the line the stretch before it ends at.
struct Stretch {
  off_t end = 0;  // just after its last line
  std::int64_t lines = 0;
  std::optional<RunningTotal::Part> part;  // what the join takes
  Then then = Then::kRest;
};

// What a worker found in one piece: its stretches, in file order. A piece
// with more lines to leave alone than stretches leaves the rest of itself to
// the one-thread loop.
struct PieceRecord {
  static constexpr int kMaxStretches = 4;

  int stretches = 0;  // 0: no line begins in the piece
  Stretch stretch[kMaxStretches];
};

// A slot of the ring of records, in a worker's region: zero as the region
// comes, which is empty, so that nobody writes it before it is used.
struct RingSlot {
  std::int64_t holds;  // the piece whose record it holds or last held, plus 1; 0: none
  PieceRecord record;
};

struct Worker;

// The pieces of one run and the ring of their records, shared by the
// workers and the join under one lock. Pieces go out in file order. The
// ring is in `shares` of `share_size` slots each, one share in each
// worker's region.
class Pieces {
 public:
  Pieces(int fd, std::size_t block_size, off_t start, off_t limit, off_t piece_size,
         RingSlot* const* shares, int share_count, int share_size)
      : fd_(fd),
        block_size_(block_size),
        start_(start),
        limit_(limit),
        piece_size_(piece_size),
        count_((limit - start + piece_size - 1) / piece_size),
        shares_(shares),
        share_count_(share_count),
        share_size_(share_size),
        ring_size_(std::int64_t{share_count} * share_size) {}

  std::int64_t Count() const { return count_; }
  // The size of the run's blocks, which the workers' are too.
  std::size_t BlockSize() const { return block_size_; }
  // The ring's slots in each worker's region.
  int ShareSize() const { return share_size_; }
  // Where the last line of piece `k` ends: at the first LF at or after
  // this mark, the next piece's nominal start; none for the last piece.
  off_t EndMark(std::int64_t k) const {
    return k + 1 == count_ ? WalkLimits::kNoEndMark : start_ + (k + 1) * piece_size_;
  }

  // A worker's life: claims pieces until there are none, or the join has
  // stopped.
  void Work(Worker& worker);

  // Copies the record of piece `k`, once it is done, to `record`, freeing
  // its slot for a piece further on. The join takes the records in order.
  void Take(std::int64_t k, PieceRecord& record) {
    std::unique_lock<std::mutex> lock(mutex_);
    RingSlot& slot = Slot(k);
    done_.wait(lock, [&] { return slot.holds == k + 1; });
    record = slot.record;
    // The slot keeps its number: the next piece it takes has another.
    taken_ = k + 1;
    room_.notify_all();
  }

  // The join is over: no more pieces go out, and those under way stop at
  // their next block.
  void Stop() {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    quit_.store(true, std::memory_order_relaxed);
    room_.notify_all();
  }

 private:
  // The next piece to total, once the ring has room for its record; nothing
  // when the loop is over.
  std::optional<std::int64_t> Claim() {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return stopped_ || next_ >= count_ || next_ < taken_ + ring_size_; });
    if (stopped_ || next_ >= count_) return std::nullopt;
    return next_++;
  }

  void Deliver(std::int64_t k, const PieceRecord& record) {
    const std::lock_guard<std::mutex> lock(mutex_);
    RingSlot& slot = Slot(k);
    slot.record = record;
    slot.holds = k + 1;
    done_.notify_all();
  }

  // Where the record of piece `k` goes: the pieces in turn to each share,
  // so that pieces taken at about the same time are recorded in regions of
  // their own, and a file of a few pieces has a record in every share.
  RingSlot& Slot(std::int64_t k) const {
    return shares_[k % share_count_][k / share_count_ % share_size_];
  }

  void Total(Worker& worker, std::int64_t k, PieceRecord& record) const;
  enum class Begin : std::uint8_t;
  Begin FindBegin(BlockReader& reader, std::int64_t k) const;

  const int fd_;
  const std::size_t block_size_;
  const off_t start_;
  const off_t limit_;
  const off_t piece_size_;
  const std::int64_t count_;
  RingSlot* const* const shares_;
  const int share_count_;
  const int share_size_;
  const std::int64_t ring_size_;

  std::mutex mutex_;
  std::condition_variable done_;  // a record arrived
  std::condition_variable room_;  // a record was taken, or the loop stopped
  std::int64_t next_ = 0;         // the next piece to go out
  std::int64_t taken_ = 0;        // the pieces the join has taken
  bool stopped_ = false;
  // stopped_, for the workers to read at each block without the lock.
  std::atomic<bool> quit_{false};
};

// A worker thread's own, in its region: its buffer, its total and cache,
// kept from piece to piece so that the cache stays warm. Its blocks are the
// size of the run's own.
struct Worker {
  Worker(Pieces& work, LineCache::Slots& zeroed)
      : reader(work.BlockSize()), lines(zeroed), pieces(&work) {}
  BlockReader reader;
  CachedTotal lines;
  // Whether its next stretch starts its total from 0/1: after a stop.
  bool restart = false;
  Pieces* pieces;
};

// A worker's place in its region: the worker, then its share of the ring,
// then its cache's slots, all zero as the region comes. Every page of the
// slots is read before it is written but for the list of buckets written
// since the last emptying, which a piece seldom takes past its first page:
// the pages after that are left to the writes that reach them. The share
// is made present with the rest, though other workers and the join use it
// too.
constexpr std::size_t AlignedTo(std::size_t bytes, std::size_t alignment) {
  return (bytes + alignment - 1) / alignment * alignment;
}
constexpr std::size_t kShareAt = AlignedTo(sizeof(Worker), alignof(RingSlot));
constexpr std::size_t SlotsAt(int share_size) {
  return AlignedTo(kShareAt + static_cast<std::size_t>(share_size) * sizeof(RingSlot),
                   alignof(LineCache::Slots));
}
constexpr std::size_t PlaceBytes(int share_size) {
  return SlotsAt(share_size) + sizeof(LineCache::Slots);
}
constexpr std::size_t PresentBytes(int share_size) {
  return SlotsAt(share_size) + offsetof(LineCache::Slots, written) + WorkerMemory::kPageBytes;
}
static_assert(PlaceBytes(kParallelSettings.records_per_worker) <= WorkerMemory::kMaxPlaceBytes);

// Where a piece begins.
enum class Pieces::Begin : std::uint8_t {
  kFound,   // the reader is there
  kNone,    // no line begins in the piece: a line from before it runs past it
  kUnread,  // the search ended short (a failed read, a byte 26): where the
            // piece begins is the one-thread loop's to find
};

// Moves `reader` to where piece `k` begins: just after the first LF at or
// after its nominal start and before the next one's, its block read once
// for both.
Pieces::Begin Pieces::FindBegin(BlockReader& reader, std::int64_t k) const {
  if (k == 0) {
    reader.ReadRange(fd_, start_, limit_);
    return Begin::kFound;
  }
  reader.ReadRange(fd_, start_ + k * piece_size_, limit_);
  const off_t next_start = std::min(start_ + (k + 1) * piece_size_, limit_);
  if (SkipToNextLine(reader, next_start, &quit_)) return Begin::kFound;
  return reader.OffsetOf(reader.begin()) == next_start ? Begin::kNone : Begin::kUnread;
}

// Totals the lines that begin in piece `k`, from its first line to the one
// whose LF lies at or after the next piece's nominal start, or to the end of
// the file at open, in stretches between the lines it must leave alone.
void Pieces::Total(Worker& worker, std::int64_t k, PieceRecord& record) const {
  BlockReader& reader = worker.reader;
  RunningTotal& total = worker.lines.total;
  record = PieceRecord{};
  const off_t end_mark = EndMark(k);
  const Begin begin = FindBegin(reader, k);
  if (begin == Begin::kUnread) {
    // All of it, from where the piece before ends.
    record.stretches = 1;
    record.stretch[0].then = Then::kRest;
  }
  bool more = begin == Begin::kFound;
  while (more) {
    Stretch& stretch = record.stretch[record.stretches++];
    // After a stop, from 0/1: where the stop was a common denominator grown
    // past 64 bits, the lines after it fit again.
    if (worker.restart) {
      total.Restart();
    } else {
      total.StartOver();
    }
    const WalkOutcome walk = WalkLines(
        reader, worker.lines, LinePolicy::kStopAtUncommon,
        {.lines = std::numeric_limits<std::int64_t>::max(), .end_mark = end_mark, .quit = &quit_});
    stretch.end = walk.next;
    stretch.lines = walk.lines;
    stretch.part = total.SinceStart();
    more = false;
    worker.restart = true;
    if (walk.why == WalkEnd::kEndMark ||
        // The end of the input at open, when no line straddles it and no
        // read failed; a byte 26 or a failed read leaves `next` short of it.
        (walk.why == WalkEnd::kInputEnd && walk.next == limit_ && reader.ReadError() == 0 &&
         !reader.EndedAtByte26())) {
      stretch.then = Then::kPieceEnd;
      worker.restart = false;
    } else if ((walk.why == WalkEnd::kUncommonLine || walk.why == WalkEnd::kLongLine) &&
               record.stretches < PieceRecord::kMaxStretches) {
      // The line it left alone ends at its LF: where that lies before the
      // end mark, the next stretch begins after it; where it lies at or
      // after the mark, it is the piece's last line.
      const off_t until = end_mark == WalkLimits::kNoEndMark ? limit_ : end_mark;
      if (SkipToNextLine(reader, until, &quit_)) {
        stretch.then = Then::kOddLine;
        more = true;
      } else if (end_mark != WalkLimits::kNoEndMark && reader.OffsetOf(reader.begin()) == until) {
        stretch.then = Then::kOddLine;
      }
    }
  }
  TakeIoResult();  // this thread's own; nobody reports it
}

void Pieces::Work(Worker& worker) {
  while (const std::optional<std::int64_t> k = Claim()) {
    PieceRecord record;
    Total(worker, *k, record);
    Deliver(*k, record);
  }
}

// The join, on the calling thread: the records in file order, each
// stretch joined to the total where it can be, and every line it cannot
// take added by the one-thread loop's own walk, from the exact line with
// the exact total, reading the blocks the one-thread run reads.
class Join {
 public:
  // `shared` counts the lines joined as they are, whatever fails later.
  Join(BlockReader& reader, CachedTotal& lines, off_t start, std::int64_t count,
       std::int64_t& shared)
      : reader_(reader), lines_(lines), count_(count), shared_(shared), at_(start) {}

  // Takes a stretch of piece `k` whose last line, where the rest is left,
  // ends at `end_mark`. False once the count is done, or the input ended
  // early: then nothing more is read, nor joined, since the lines after
  // such an end are no longer the file's at open.
  bool Take(const Stretch& stretch, off_t end_mark) {
    const std::int64_t left = count_ - added_;
    // A stretch in which the count ends before its last line is read one by
    // one, and so is one whose N or L would not fit. One whose last line
    // ends the count is joined: the line after it is never parsed.
    if (stretch.lines > 0) {
      if (stretch.lines <= left && stretch.part && lines_.total.Join(*stretch.part)) {
        added_ += stretch.lines;
        shared_ += stretch.lines;
        at_ = stretch.end;
      } else {
        Walk({.lines = std::min(stretch.lines, left)});
      }
    }
    if (Over()) return false;
    switch (stretch.then) {
      case Then::kPieceEnd:
        break;
      case Then::kOddLine:
        Walk({.lines = 1});
        break;
      case Then::kRest:
        Walk({.lines = count_ - added_, .end_mark = end_mark});
        break;
    }
    return !Over();
  }

  // Once Take() said no more: where the count is done at `at_`, reads on as
  // the one-thread loop would. An input that ended early stays at its end:
  // `at_` is where it ended, in the empty block the reader holds, and a
  // reader at its end reads nothing.
  void Finish() { ReadOnToBlockEnd(reader_, at_); }
  // Leaves the reader at the first line not added.
  void Leave() { reader_.MoveTo(at_); }

  std::int64_t Added() const { return added_; }

 private:
  void Walk(const WalkLimits& limits) {
    reader_.MoveTo(at_);
    const WalkOutcome walk = WalkLines(reader_, lines_, LinePolicy::kAddEvery, limits);
    added_ += walk.lines;
    at_ = walk.next;
    ended_early_ = walk.why == WalkEnd::kEndedEarly;
  }

  bool Over() const { return added_ == count_ || ended_early_; }

  BlockReader& reader_;
  CachedTotal& lines_;
  const std::int64_t count_;
  std::int64_t& shared_;
  std::int64_t added_ = 0;
  off_t at_;  // the first line not added
  bool ended_early_ = false;
};

void RunWorker(void* place, void* pieces) {
  auto& work = *static_cast<Pieces*>(pieces);
  auto* const slots =
      reinterpret_cast<LineCache::Slots*>(static_cast<char*>(place) + SlotsAt(work.ShareSize()));
  Worker* const worker = new (place) Worker(work, *slots);
  worker->pieces->Work(*worker);
  // Nothing of it needs ending: its cache's slots are the region's own.
}

// The workers of one run, a thread in each region made; joined, all of
// them, when this goes.
class Crew {
 public:
  Crew(Pieces& pieces, WorkerMemory& memory) : pieces_(pieces), memory_(memory) {
    memory_.Start(RunWorker, &pieces);
  }
  // Stops the pieces first: a worker waiting for room, or still reading,
  // must learn that the join is over, or it is never joined.
  ~Crew() {
    pieces_.Stop();
    memory_.Join();
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  int Started() const { return memory_.Started(); }

 private:
  Pieces& pieces_;
  WorkerMemory& memory_;
};

// The bytes that `count` lines are expected to take from `reader`'s
// position, by the lines of its block: at least the block's bytes for each
// where the block holds no whole line.
std::int64_t ExpectedBytes(const BlockReader& reader, std::int64_t count) {
  const auto size = static_cast<std::size_t>(reader.end() - reader.begin());
  const auto* last = static_cast<const char*>(memrchr(reader.begin(), '\n', size));
  if (last == nullptr) return count * static_cast<std::int64_t>(size);
  const std::int64_t bytes = last + 1 - reader.begin();
  return count * bytes / std::count(reader.begin(), last + 1, '\n');
}

// Whether the pieces can read `fd` at offsets of their own, and the one-thread
// loop take over at any: the descriptor's offset can be read, and is where
// the stream of `reader` stands. A file opened nonseekable says no.
bool OffsetsWork(int fd, const BlockReader& reader) {
  return lseek(fd, 0, SEEK_CUR) == reader.OffsetOf(reader.end());
}

}  // namespace

int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

int CpusToUse(const char* system_root) {
  const int cpus = UsableCpus();
  const std::optional<int> quota = CgroupCpuLimit(system_root);
  return quota ? std::min(cpus, *quota) : cpus;
}

int WorkersFor(off_t bytes, const ParallelSettings& settings) {
  if (bytes <= 0 || settings.piece_size <= 0) return 0;
  const std::int64_t pieces = (bytes + settings.piece_size - 1) / settings.piece_size;
  const std::int64_t by_size =
      settings.bytes_per_worker > 0
          ? (bytes + settings.bytes_per_worker - 1) / settings.bytes_per_worker
          : pieces;
  return static_cast<int>(std::min<std::int64_t>(
      {CpusToUse(settings.system_root), settings.max_threads, pieces, by_size}));
}

std::int64_t SumPiecesInParallel(BlockReader& reader, const InputFile& file, std::int64_t count,
                                 CachedTotal& lines, const ParallelSettings& settings,
                                 std::int64_t* shared_lines) {
  // A pipe, a FIFO or a device has no pieces. The lines of a block tell
  // what the count may take: the next one where the count line used up the
  // last, as the one-thread loop's first read would have it.
  if (count <= 0 || !file.IsRegular() || !reader.Refill()) return 0;
  const off_t start = reader.OffsetOf(reader.begin());
  const off_t limit = file.SizeAtOpen();
  // A file whose rest is in the buffer already, or which ended at a byte 26,
  // has nothing left to share; nor has a count that ends, as far as the
  // lines read so far tell, where the one-thread loop is as quick.
  if (reader.ReadAll() || settings.piece_size <= 0 || settings.records_per_worker <= 0 ||
      limit - start <= settings.threshold || ExpectedBytes(reader, count) <= settings.threshold ||
      !OffsetsWork(file.Descriptor(), reader)) {
    return 0;
  }
  const int wanted = WorkersFor(limit - start, settings);
  if (wanted < 2) return 0;
  // The regions first, so that the ring has a share in each one made.
  const int share_size = settings.records_per_worker;
  WorkerMemory memory(wanted, PlaceBytes(share_size), PresentBytes(share_size));
  const int regions = memory.Commit();
  const std::unique_ptr<RingSlot*[]> shares(new (std::nothrow)
                                                RingSlot*[static_cast<std::size_t>(regions)]);
  if (shares == nullptr) return 0;
  for (int i = 0; i < regions; ++i) {
    shares[static_cast<std::size_t>(i)] = reinterpret_cast<RingSlot*>(memory.PlaceOf(i) + kShareAt);
  }

  Pieces pieces(file.Descriptor(), reader.BlockSize(), start, limit, settings.piece_size,
                shares.get(), regions, share_size);
  std::int64_t ignored = 0;
  Join join(reader, lines, start, count, shared_lines != nullptr ? *shared_lines : ignored);
  {
    const Crew crew(pieces, memory);
    if (crew.Started() == 0) return 0;
    PieceRecord record;
    for (std::int64_t k = 0; k < pieces.Count(); ++k) {
      pieces.Take(k, record);
      for (int i = 0; i < record.stretches; ++i) {
        if (!join.Take(record.stretch[i], pieces.EndMark(k))) {
          join.Finish();
          return join.Added();
        }
      }
    }
  }
  join.Leave();
  return join.Added();
}

}  // namespace notesum
