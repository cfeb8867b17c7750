// The fast note loop: reads note lines and adds their dotted values into its
// running total, exactly as ReadNoteLine, ParseNoteLine, ApplyDots and
// AddFraction would one line at a time.
//
// Why it gives the same total, the same error and the same point of failure,
// step by step, with what guards each step:
//
// 1. A key is unique to its line. A line of at most 7 bytes is keyed by its
//    bytes and its LF (LineCache::KeyOf); no line holds an LF, so lines of
//    different lengths differ in the LF's place, and no key is 0, an empty
//    slot. (LineCacheTest, NoteLoopTest.ALeadingByte0IsPartOfTheLine,
//    the reading rule line_of_eight_bytes_0.)
// 2. The common-shape parse agrees with the full one. ParseCommonShape takes
//    only lines that ParseNoteLine reads to the same note, CRs dropped, and
//    refuses the rest, which go to the full parser. (ParseCommonShapeTest,
//    the note_line fuzzer.)
// 3. The dot bound of the fast path. Only positive notes with at most 31
//    dots are added as units: their dotted value a*(2^(d+1)-1) / (b*2^d)
//    has a numerator below 2^63 and a denominator below 2^62 unreduced, so
//    neither wraps, and ApplyDots can raise nothing for them. Every other
//    note goes through ApplyDots and RunningTotal::Add. (the reading rules
//    quarters_with_31_dots, greatest_common_note_with_31_dots,
//    dotted_note_over_zero.)
// 4. The cache's generation rule. Cached units are valid for one generation
//    of the total, which changes with every change of the common
//    denominator; the cache watches its total, and the step that moves the
//    generation empties it before returning. The cache and the total are
//    made and die together in one CachedTotal, so no cache is ever read
//    against another total. (NoteLoopTest.CommonDenominatorGrowthRefreshes-
//    CachedLines, ANewCommonDenominatorEmptiesBothWaysOfABucket,
//    cached_lines_after_a_negative_note.)
// 5. The exact fallback on overflow. Where the common numerator N would
//    overflow, on a cached or an uncached line, the note goes through
//    RunningTotal::Add, which reduces the total and lets AddFraction decide:
//    the exact total, or the overflow it raises. (NoteLoopTest.Overflow-
//    OfTheCommonNumeratorFallsBackExactly, common_numerator_overflows.)
// 6. Lines are taken in order and no byte is skipped or read twice: line
//    ends are found 64 bytes at a time within a block (AddSpanLines), and a
//    line that straddles two blocks or ends the input goes to the streaming
//    reader.
//    (NoteLoopTest.MatchesThePlainRuleOnRandomFiles and its awkward files,
//    the run fuzzer, the reading rules at block edges.)
#ifndef NOTESUM_APP_NOTE_LOOP_H_
#define NOTESUM_APP_NOTE_LOOP_H_

#include <cstdint>

#include "app/block_reader.h"
#include "app/files.h"
#include "app/line_adder.h"
#include "app/parallel_loop.h"
#include "fraction/fraction.h"

namespace notesum {

// The loop's state: the total it adds into and the cache of the lines it has
// seen, owned together.
class NoteLoop {
 public:
  NoteLoop() = default;
  // With the parallel loop's settings of its own: tests shrink them, so
  // that small files cross many pieces.
  explicit NoteLoop(const ParallelSettings& settings) : settings_(settings) {}

  // Reads `count` note lines (none when it is 0 or negative), each parsed
  // and added before the next is read. Raises on the first failure.
  void AddLines(BlockReader& input, std::int32_t count);
  // The same for the lines of `file` that `input` reads, which a big
  // regular file shares among the CPUs (app/parallel_loop.h) with the same
  // outcome, byte for byte.
  void AddLines(BlockReader& input, const InputFile& file, std::int32_t count);

  // The total so far, as AddFraction would have left it.
  Fraction Total() const { return lines_.total.Total(); }
  // The lines that were added in pieces on other threads.
  std::int64_t SharedLines() const { return shared_lines_; }

 private:
  CachedTotal lines_;
  ParallelSettings settings_ = kParallelSettings;
  std::int64_t shared_lines_ = 0;
};

}  // namespace notesum

#endif  // NOTESUM_APP_NOTE_LOOP_H_
