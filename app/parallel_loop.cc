#include "app/parallel_loop.h"

#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>

#include "app/block_reader.h"
#include "app/files.h"
#include "app/io_result.h"
#include "app/line_adder.h"
#include "app/line_cache.h"
#include "app/worker_memory.h"
#include "fraction/running_total.h"

namespace notesum {
namespace {

// What a worker found in one piece.
struct PieceRecord {
  std::int64_t piece = -1;  // which piece it holds; -1: none yet
  off_t begin = 0;          // the offset of its first line
  off_t next = 0;           // the first line it did not add: its end or its stop
  std::int64_t lines = 0;   // the lines it added
  RunningTotal::Part part{0, 1};
  bool stopped = false;  // it stopped before its end
};

struct Worker;

// The pieces of one run and the ring of their records, shared by the
// workers and the join under one lock. Pieces go out in file order.
class Pieces {
 public:
  Pieces(int fd, off_t start, off_t limit, off_t piece_size, PieceRecord* ring,
         std::int64_t ring_size)
      : fd_(fd),
        start_(start),
        limit_(limit),
        piece_size_(piece_size),
        count_((limit - start + piece_size - 1) / piece_size),
        ring_(ring),
        ring_size_(ring_size) {}

  std::int64_t Count() const { return count_; }

  // A worker's life: claims pieces until there are none, or the join has
  // stopped.
  void Work(Worker& worker);

  // Hands the record of piece `k`, once it is done, to `join`, which says
  // whether the join goes on; where it does not, no more pieces go out and
  // those under way finish. The join takes the records in order. Deciding
  // under the lock that frees the record's slot means one wake-up carries
  // both, so no worker can go back to waiting for room between the two.
  template <typename Join>
  bool Take(std::int64_t k, Join&& join) {
    std::unique_lock<std::mutex> lock(mutex_);
    PieceRecord& slot = ring_[k % ring_size_];
    done_.wait(lock, [&] { return slot.piece == k; });
    const bool goes_on = join(static_cast<const PieceRecord&>(slot));
    slot.piece = -1;
    taken_ = k + 1;
    stopped_ = !goes_on;
    room_.notify_all();
    return goes_on;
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

  void Deliver(const PieceRecord& record) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ring_[record.piece % ring_size_] = record;
    done_.notify_all();
  }

  void Total(Worker& worker, std::int64_t k, PieceRecord& record) const;
  bool FindBegin(BlockReader& reader, std::int64_t k, off_t& begin) const;

  const int fd_;
  const off_t start_;
  const off_t limit_;
  const off_t piece_size_;
  const std::int64_t count_;
  PieceRecord* const ring_;
  const std::int64_t ring_size_;

  std::mutex mutex_;
  std::condition_variable done_;  // a record arrived
  std::condition_variable room_;  // a record was taken, or the loop stopped
  std::int64_t next_ = 0;         // the next piece to go out
  std::int64_t taken_ = 0;        // the pieces the join has taken
  bool stopped_ = false;
};

// A worker thread's own, in its region: its buffer, its total and cache,
// kept from piece to piece so that the cache stays warm.
struct Worker {
  Worker(Pieces& work, LineCache::Slots& zeroed) : lines(zeroed), pieces(&work) {}
  BlockReader reader;
  CachedTotal lines;
  Pieces* pieces;
};

// A worker's place in its region: the worker, then its cache's slots, zero
// as the region comes. Every page of the slots is read before it is
// written but for the list of buckets written since the last emptying,
// which a piece seldom takes past its first page: the pages after that are
// left to the writes that reach them.
constexpr std::size_t kSlotsAt = (sizeof(Worker) + alignof(LineCache::Slots) - 1) /
                                 alignof(LineCache::Slots) * alignof(LineCache::Slots);
constexpr std::size_t kPlaceBytes = kSlotsAt + sizeof(LineCache::Slots);
constexpr std::size_t kPresentBytes =
    kSlotsAt + offsetof(LineCache::Slots, written) + WorkerMemory::kPageBytes;
static_assert(kPlaceBytes <= WorkerMemory::kMaxPlaceBytes);

// Where piece `k` begins: just after the first LF at or after its nominal
// start, with the reader there, its block read once for both. False when
// no such LF is read: the piece holds no line.
bool Pieces::FindBegin(BlockReader& reader, std::int64_t k, off_t& begin) const {
  if (k == 0) {
    begin = start_;
    reader.ReadRange(fd_, begin, limit_);
    return true;
  }
  reader.ReadRange(fd_, start_ + k * piece_size_, limit_);
  while (reader.Refill()) {
    const auto size = static_cast<std::size_t>(reader.end() - reader.begin());
    if (const void* lf = std::memchr(reader.begin(), '\n', size)) {
      const char* const first = static_cast<const char*>(lf) + 1;
      begin = reader.OffsetOf(first);
      reader.Advance(first);
      return true;
    }
    reader.Advance(reader.end());
  }
  return false;
}

// Totals the lines that begin in piece `k`, from its first line to the one
// whose LF lies at or after the next piece's nominal start, or to the end of
// the file at open, or to the first line it must leave alone.
void Pieces::Total(Worker& worker, std::int64_t k, PieceRecord& record) const {
  BlockReader& reader = worker.reader;
  RunningTotal& total = worker.lines.total;
  // Every field of the record is this piece's, whichever way it ends.
  record =
      PieceRecord{.piece = k, .begin = 0, .next = 0, .lines = 0, .part = {0, 1}, .stopped = true};
  if (!FindBegin(reader, k, record.begin)) {
    // No line begins here: the piece before runs to the end of the input,
    // and the join never gets past it.
    record.begin = record.next = limit_;
    TakeIoResult();  // this thread's own; nobody reports it
    return;
  }
  const bool last = k + 1 == count_;
  const off_t end_mark = start_ + (k + 1) * piece_size_;
  if (!last && record.begin - 1 >= end_mark) {
    // The LF it begins after is also the first at or after the next
    // nominal start: inside a line longer than a piece, a piece holds none.
    record.next = record.begin;
    record.stopped = false;
    TakeIoResult();
    return;
  }
  off_t next = record.begin;
  std::int64_t lines = 0;
  bool stopped = true;
  off_t reread_at = -1;  // where the reader last started at a line
  total.StartOver();
  while (reader.Refill()) {
    const char* const begin = reader.begin();
    const char* end = reader.end();
    bool piece_ends = false;
    if (!last) {
      // Past the nominal end, the first LF ends the piece's last line.
      const off_t from = std::max(reader.OffsetOf(begin), end_mark);
      if (from < reader.OffsetOf(end)) {
        const char* const p = begin + (from - reader.OffsetOf(begin));
        if (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
          end = static_cast<const char*>(lf) + 1;
          piece_ends = true;
        }
      }
    }
    const SpanOutcome done = AddSpanLines(begin, end, std::numeric_limits<std::int64_t>::max(),
                                          worker.lines, LinePolicy::kStopAtUncommon);
    lines += done.lines;
    next = reader.OffsetOf(done.stop);
    if (done.why == SpanStop::kUncommonLine) break;
    if (piece_ends) {
      stopped = false;
      break;
    }
    if (done.why == SpanStop::kPartialLine) {
      // A line that straddles the block is read again from its start, where
      // it is whole; one at the input's end, or still not whole when read
      // from its start (longer than the buffer), is left alone.
      if (reader.ReadAll() || next == reread_at) break;
      reader.ReadRange(fd_, next, limit_);
      reread_at = next;
      continue;
    }
    reader.Advance(done.stop);
  }
  // The end of the input at open, when no line straddles it and no read
  // failed; a byte 26 or a failed read leaves `next` short of it.
  if (next == limit_ && reader.ReadError() == 0 && !reader.EndedAtByte26()) stopped = false;
  TakeIoResult();
  const std::optional<RunningTotal::Part> part = total.SinceStart();
  record.next = next;
  record.lines = part ? lines : 0;
  record.part = part.value_or(RunningTotal::Part{0, 1});
  record.stopped = stopped || !part;
  if (!part) record.next = record.begin;
}

void Pieces::Work(Worker& worker) {
  while (const std::optional<std::int64_t> k = Claim()) {
    PieceRecord record;
    Total(worker, *k, record);
    Deliver(record);
  }
}

void RunWorker(void* place, void* pieces) {
  auto* const slots = reinterpret_cast<LineCache::Slots*>(static_cast<char*>(place) + kSlotsAt);
  Worker* const worker = new (place) Worker(*static_cast<Pieces*>(pieces), *slots);
  worker->pieces->Work(*worker);
  worker->~Worker();
}

// The workers of one run, each started if its region can be had; joined,
// all of them, when this goes.
class Crew {
 public:
  Crew(Pieces& pieces, int wanted) : memory_(wanted, kPlaceBytes, kPresentBytes) {
    memory_.Start(RunWorker, &pieces);
  }

  int Started() const { return memory_.Started(); }

 private:
  WorkerMemory memory_;
};

}  // namespace

int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

int WorkersFor(off_t bytes, const ParallelSettings& settings) {
  if (bytes <= 0 || settings.piece_size <= 0) return 0;
  const std::int64_t pieces = (bytes + settings.piece_size - 1) / settings.piece_size;
  const std::int64_t by_size =
      settings.bytes_per_worker > 0
          ? (bytes + settings.bytes_per_worker - 1) / settings.bytes_per_worker
          : pieces;
  return static_cast<int>(
      std::min<std::int64_t>({UsableCpus(), settings.max_threads, pieces, by_size}));
}

std::int64_t SumPiecesInParallel(BlockReader& reader, const InputFile& file, std::int64_t count,
                                 CachedTotal& lines, const ParallelSettings& settings) {
  const off_t start = reader.OffsetOf(reader.begin());
  const off_t limit = file.SizeAtOpen();
  // A pipe, a FIFO or a device has no pieces; a file whose rest is in the
  // buffer already, or which ended at a byte 26, has nothing left to share.
  if (count <= 0 || !file.IsRegular() || reader.ReadAll() || settings.piece_size <= 0 ||
      settings.records_per_worker <= 0 || limit - start <= settings.threshold ||
      !lines.total.SinceStart()) {
    return 0;
  }
  const int fd = file.Descriptor();
  const int wanted = WorkersFor(limit - start, settings);
  if (wanted < 2) return 0;
  const std::int64_t ring_size = std::int64_t{settings.records_per_worker} * wanted;
  auto* ring = new (std::nothrow) PieceRecord[static_cast<std::size_t>(ring_size)];
  if (ring == nullptr) return 0;

  Pieces pieces(fd, start, limit, settings.piece_size, ring, ring_size);
  off_t handover = start;
  std::int64_t added = 0;
  {
    Crew crew(pieces, wanted);
    // A piece in which the count ends before its last line is read one by
    // one, and so is a piece that does not meet the one before or whose N
    // or L would not fit. One whose last line ends the count is joined: the
    // line after it is never parsed. Once every piece is taken, the workers
    // find none left to claim.
    const auto join = [&](const PieceRecord& record) {
      if (record.begin != handover || record.lines > count - added ||
          !lines.total.Join(record.part)) {
        return false;
      }
      added += record.lines;
      handover = record.next;
      return !record.stopped && added != count;
    };
    std::int64_t k = 0;
    while (crew.Started() > 0 && k < pieces.Count() && pieces.Take(k, join)) ++k;
  }
  delete[] ring;
  // From the first line not added: the start itself when no worker could
  // start, whose block is then read again.
  reader.StreamFrom(fd, handover);
  return added;
}

}  // namespace notesum
